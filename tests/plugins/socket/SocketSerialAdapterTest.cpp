/*
 * Exercises the socket plugin of the serial adapter interface. A host:port channel makes it a
 * client of that peer, and SERVER:port or server:port makes it listen for one client at a time.
 * Each test creates an adapter through the plugin's entry point and talks to it with blocking
 * Boost.Asio sockets on loopback. The tests check that bytes pass both ways in order and that a
 * lost peer shows once as a receive returning true with no data. They also check that sending and
 * receiving are bounded without losing bytes, and that invalid channels give an error code while
 * nothing is printed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vuk/common/SerialAdapterPlugin.h"
#include "vuk/testing/adapter/AdapterProbe.h"
#include "vuk/testing/common/Loopback.h"

namespace {

using boost::asio::ip::tcp;
typedef std::chrono::steady_clock Clock;

std::shared_ptr<SerialAdapter> createAdapter(const std::string& channel) {
    // The adapter comes from the plugin and is released through its destroy method rather than
    // delete.
    return std::shared_ptr<SerialAdapter>(createSerialAdapterInstance(channel),
                                          [](SerialAdapter* adapter) { adapter->destroy(); });
}

// Port 0 lets the system pick a free port, which tests read back through local_endpoint().
const tcp::endpoint kLoopbackEndpoint(boost::asio::ip::address_v4::loopback(), 0);

// Reads count bytes at the test peer, or what came within ten seconds.
std::string readFromPeer(tcp::socket& socket, std::size_t count) {
    // The socket's own io_context runs the read; restart is needed because an earlier run left it
    // stopped.
    boost::asio::io_context& io = static_cast<boost::asio::io_context&>(socket.get_executor().context());
    std::string data(count, '\0');
    std::size_t got = 0;
    boost::asio::async_read(socket, boost::asio::buffer(&data[0], count),
                            [&got](const boost::system::error_code&, std::size_t length) { got = length; });
    io.restart();
    // run_for returns the number of handlers run, so zero means the read did not finish in ten
    // seconds. Cancelling then runs the handler with an error and the count read so far, which
    // becomes the result's length.
    if (io.run_for(std::chrono::seconds(10)) == 0) {
        socket.cancel();
        io.restart();
        io.run();
    }
    data.resize(got);
    return data;
}

void writeToPeer(tcp::socket& socket, const std::string& data) {
    boost::asio::write(socket, boost::asio::buffer(data));
}

std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// While alive, no new file descriptor can be created in this process.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &mSaved);
        // dup returns the lowest free descriptor. With 0 to 6 open it returns 7, and a soft limit
        // of 7 allows only descriptors 0 to 6, all in use, so every new one fails.
        const int lowestFree = dup(0);
        ::close(lowestFree);
        rlimit exhausted = mSaved;
        exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &exhausted);
    }
    // Restores the saved limits so later code can open descriptors again.
    ~DescriptorExhaustion() { setrlimit(RLIMIT_NOFILE, &mSaved); }

private:
    rlimit mSaved;
};

struct InvalidChannel {
    std::string channel;
    const char* message;
};

class InvalidChannelTest : public ::testing::TestWithParam<InvalidChannel> {};

// The adapter prints nothing: the reason comes with an error code, for the caller to show.
TEST_P(InvalidChannelTest, OpenFailsWithTheReasonAsItsError) {
    std::shared_ptr<SerialAdapter> adapter = createAdapter(GetParam().channel);
    ::testing::internal::CaptureStdout();
    const bool opened = adapter->open();
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(opened);
    EXPECT_NE(0, adapter->getErrorCode());
    std::string text;
    int detail = 7;
    adapter->getErrorDescription(adapter->getErrorCode(), text, &detail);
    EXPECT_EQ(GetParam().message, text);
    // detail starts at 7 so the check shows it was overwritten with zero.
    EXPECT_EQ(0, detail);
    EXPECT_FALSE(adapter->send(bytes("x")));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, InvalidChannelTest,
    ::testing::Values(InvalidChannel{"3334", "Invalid port configuration."},
                      InvalidChannel{":3334", "Invalid port configuration."},
                      InvalidChannel{"::3334", "Invalid port configuration."},
                      InvalidChannel{"localhost:abc", "Invalid value for port number."},
                      InvalidChannel{"localhost:70000", "Invalid value for port number."},
                      InvalidChannel{"localhost:-1", "Invalid value for port number."},
                      InvalidChannel{"localhost:+80", "Invalid value for port number."},
                      // The host would end at the NUL: another peer than the one named.
                      InvalidChannel{std::string("127.0.0.1\0.9:3334", 15),
                                     "Invalid channel name: it holds a NUL character."},
                      InvalidChannel{std::string("SERVER:3334\0", 12),
                                     "Invalid channel name: it holds a NUL character."}));

class SetParameterTest : public ::testing::TestWithParam<AdapterProbe::ParameterCase> {};

TEST_P(SetParameterTest, OnlyAPositiveConnectTimeoutIsAccepted) {
    // Each row from AdapterProbe gives a parameter name, a value and whether setParameter should
    // accept it.
    EXPECT_EQ(GetParam().accepted,
              createAdapter("localhost:1")->setParameter(GetParam().name, GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(Values, SetParameterTest, ::testing::ValuesIn(AdapterProbe::connectTimeoutCases()));

TEST(SocketSerialAdapterTest, FixedAnswersOfTheInterface) {
    std::shared_ptr<SerialAdapter> adapter = createAdapter("localhost:3334");
    EXPECT_EQ("localhost:3334", adapter->getName());
    // A socket has no line settings, so the rate and parameter setters are refused, and getSent is
    // refused as well.
    EXPECT_FALSE(adapter->setBaudRate(115200));
    EXPECT_FALSE(adapter->setParameters(115200, 8, 0, SerialAdapter::ParityNone));
    std::vector<char> data;
    EXPECT_FALSE(adapter->getSent(data, 10, 0));
    EXPECT_EQ(0, adapter->getErrorCode());
    EXPECT_EQ(0, adapter->getState());
    std::string text = "old";
    int detail = 7;
    // Code 5 is not one the adapter sets, and its description falls back to a general text.
    adapter->getErrorDescription(5, text, &detail);
    EXPECT_EQ("Unspecified error.", text);
    EXPECT_EQ(0, detail);
    std::string name = "unchanged";
    // The plugin offers no channel names, and the name passed in is left unchanged.
    EXPECT_EQ(0, getFirstChannelName(name));
    EXPECT_EQ(0, getNextChannelName(name));
    EXPECT_EQ("unchanged", name);
    EXPECT_EQ(256, getVersion());
}

TEST(SocketSerialAdapterTest, ClosedAdapterRefusesAtOnce) {
    std::shared_ptr<SerialAdapter> adapter = createAdapter("localhost:3334");
    std::vector<char> data{'k'};
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(adapter->getReceived(data, 4, 60000));
    // A closed adapter returns false without waiting out the 60-second time-out and leaves data as
    // it was.
    EXPECT_LT(AdapterProbe::msSince(start), 30000);
    EXPECT_EQ(1u, data.size());
    EXPECT_FALSE(adapter->send(bytes("x")));
    adapter->close();
}

TEST(SocketSerialAdapterTest, OpenWithoutListenerFailsAfterTheConnectTimeout) {
    std::shared_ptr<SerialAdapter> adapter =
        createAdapter("127.0.0.1:" + std::to_string(Loopback::freePort()));
    ASSERT_TRUE(adapter->setParameter("connect_timeout_ms", "300"));
    // Refused values keep the time-out that was set.
    ASSERT_FALSE(adapter->setParameter("connect_timeout_ms", "0"));
    ::testing::internal::CaptureStdout();
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(adapter->open());
    const long long elapsedMs = AdapterProbe::msSince(start);
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    // A connection that never came is not reported through the error code.
    EXPECT_EQ(0, adapter->getErrorCode());
    // At least the 300 ms time-out, less 10 ms of slack for the clock.
    EXPECT_GE(elapsedMs, 290);
    EXPECT_LT(elapsedMs, 15000);
    EXPECT_FALSE(adapter->send(bytes("x")));
    std::vector<char> data;
    EXPECT_FALSE(adapter->getReceived(data, 1, 0));
}

TEST(SocketSerialAdapterTest, ListeningOnAPortInUseFailsSilently) {
    boost::asio::io_context io;
    // Binds a loopback port first, so the adapter's listen on the same port must fail.
    tcp::acceptor occupant(io, kLoopbackEndpoint);
    std::shared_ptr<SerialAdapter> adapter =
        createAdapter("SERVER:" + std::to_string(occupant.local_endpoint().port()));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(adapter->open());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(adapter->send(bytes("x")));
}

// Client mode against a listening test peer on loopback.
class ClientModeTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so mIo exists before the acceptor and peer that use
    // it, and the adapter is destroyed first.
    ClientModeTest() : mAcceptor(mIo, kLoopbackEndpoint), mPeer(mIo) {
        mAdapter = createAdapter("localhost:" + std::to_string(mAcceptor.local_endpoint().port()));
        // A long connect time-out, so a slow machine does not make open fail.
        mAdapter->setParameter("connect_timeout_ms", "10000");
    }

    void openAndAccept() {
        ASSERT_TRUE(mAdapter->open());
        // The listening acceptor completes the connection in its backlog, so open returns before
        // accept, which then takes that connection.
        mAcceptor.accept(mPeer);
    }

    boost::asio::io_context mIo;
    tcp::acceptor mAcceptor;
    tcp::socket mPeer;
    std::shared_ptr<SerialAdapter> mAdapter;
};

TEST_F(ClientModeTest, CarriesBytesBothWaysAndRefusesASecondOpen) {
    openAndAccept();
    EXPECT_TRUE(mAdapter->send(bytes("hello")));
    EXPECT_EQ("hello", readFromPeer(mPeer, 5));
    writeToPeer(mPeer, "world");
    EXPECT_EQ("world", AdapterProbe::receiveExactly(*mAdapter, 5));

    // A second open is refused and leaves the first connection usable.
    EXPECT_FALSE(mAdapter->open());
    EXPECT_TRUE(mAdapter->send(bytes("still")));
    EXPECT_EQ("still", readFromPeer(mPeer, 5));
}

TEST_F(ClientModeTest, GreetingSentRightAtConnectIsKept) {
    // The peer writes as soon as it accepts, possibly before open returns, so bytes arriving
    // during the connect must be kept.
    std::thread greeter([this] {
        mAcceptor.accept(mPeer);
        writeToPeer(mPeer, "greeting");
    });
    ASSERT_TRUE(mAdapter->open());
    greeter.join();
    EXPECT_EQ("greeting", AdapterProbe::receiveExactly(*mAdapter, 8));
}

TEST_F(ClientModeTest, SendsKeepTheirOrderWhenThePeerFallsBehind) {
    openAndAccept();
    // Far more than the socket buffers hold, so later sends queue behind what
    // is still waiting: read by the peer only at the end, or while the sends
    // go on, when the sending thread and the socket's thread both move the queue.
    std::string stream;
    // 256 pieces of 64 KiB, each filled with its own index byte, so a piece sent out of turn
    // shows; "end" marks the last bytes.
    for (int piece = 0; piece < 256; ++piece) {
        stream += std::string(64 * 1024, static_cast<char>(piece));
    }
    stream += "end";
    // Both rounds use the same connection; the second starts from a queue the first emptied.
    for (const bool readAlong : {false, true}) {
        SCOPED_TRACE(readAlong ? "peer reads along" : "peer reads at the end");
        std::string received;
        std::thread reader;
        if (readAlong) {
            reader = std::thread([&] { received = readFromPeer(mPeer, stream.size()); });
        }
        for (std::size_t at = 0; at < stream.size(); at += 64 * 1024) {
            ASSERT_TRUE(mAdapter->send(bytes(stream.substr(at, 64 * 1024))));
        }
        if (readAlong) {
            reader.join();
        } else {
            received = readFromPeer(mPeer, stream.size());
        }
        EXPECT_TRUE(received == stream);
    }
}

TEST_F(ClientModeTest, SendsAreRefusedOnceAPeerThatDoesNotReadLeavesTooMuchHeld) {
    openAndAccept();
    // Far beyond what the socket buffers and the adapter may hold together.
    const std::size_t pieceSize = 64 * 1024;
    // At most 4096 pieces, 256 MiB, which the adapter must refuse before reaching.
    const int mostPieces = 4096;
    std::string stream;
    int piece = 0;
    for (; piece < mostPieces; ++piece) {
        const std::string bytesOfPiece(pieceSize, static_cast<char>(piece));
        if (!mAdapter->send(bytes(bytesOfPiece))) {
            break;
        }
        stream += bytesOfPiece;
    }
    EXPECT_LT(piece, mostPieces);
    // At least 64 MiB must have been accepted before the first refusal.
    EXPECT_GE(stream.size(), 64u * 1024 * 1024);
    // Everything accepted arrives whole and in order; then sends are taken again.
    EXPECT_TRUE(readFromPeer(mPeer, stream.size()) == stream);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    bool accepted = false;
    // The queue drains as the peer reads, so a send must be accepted again within ten seconds.
    while (!(accepted = mAdapter->send(bytes(std::string(pieceSize, 'e')))) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(accepted);
    EXPECT_EQ(std::string(pieceSize, 'e'), readFromPeer(mPeer, pieceSize));
}

TEST_F(ClientModeTest, TakesAtMostTheMaximumOldestFirstAndAppends) {
    openAndAccept();
    writeToPeer(mPeer, "0123456789");
    AdapterProbe::expectTakesAtMostTheMaximumOldestFirst(*mAdapter);
}

TEST_F(ClientModeTest, LostServerReachesTheReaderOnceAndTheAdapterReconnects) {
    openAndAccept();
    writeToPeer(mPeer, "last");
    mPeer.close();
    // Bytes sent before the close come out before the close event.
    EXPECT_EQ("last", AdapterProbe::receiveExactly(*mAdapter, 4));
    std::vector<char> data;
    // The close event: getReceived returns true with no data.
    EXPECT_TRUE(mAdapter->getReceived(data, 1, 10000));
    EXPECT_TRUE(data.empty());

    // The acceptor still listens, so this blocks until the adapter connects again on its own.
    mAcceptor.accept(mPeer);
    // Only one close event per lost connection.
    EXPECT_FALSE(mAdapter->getReceived(data, 1, 50));
    writeToPeer(mPeer, "again");
    EXPECT_EQ("again", AdapterProbe::receiveExactly(*mAdapter, 5));
    EXPECT_TRUE(mAdapter->send(bytes("back")));
    EXPECT_EQ("back", readFromPeer(mPeer, 4));
}

TEST_F(ClientModeTest, SendFailsWhileTheServerIsGone) {
    openAndAccept();
    // With the acceptor closed, the adapter has nowhere to reconnect.
    mAcceptor.close();
    mPeer.close();
    std::vector<char> data;
    EXPECT_TRUE(mAdapter->getReceived(data, 1, 10000));
    EXPECT_TRUE(data.empty());
    // After the close event nothing is connected, so send is refused.
    EXPECT_FALSE(mAdapter->send(bytes("lost")));
}

TEST_F(ClientModeTest, ReopensAfterClose) {
    openAndAccept();
    writeToPeer(mPeer, "stale");
    ASSERT_TRUE(AdapterProbe::waitForBuffered(*mAdapter, 5));
    mAdapter->close();
    // close drops bytes that were received but not yet taken.
    EXPECT_EQ(0, mAdapter->numReceivedCharsAvailable());
    EXPECT_FALSE(mAdapter->send(bytes("x")));
    mPeer.close();

    openAndAccept();
    // The new connection starts with an empty buffer, so nothing of "stale" carries over.
    EXPECT_EQ(0, mAdapter->numReceivedCharsAvailable());
    writeToPeer(mPeer, "fresh");
    EXPECT_EQ("fresh", AdapterProbe::receiveExactly(*mAdapter, 5));
}

TEST_F(ClientModeTest, FullBufferHoldsBackTheRestInsteadOfDroppingIt) {
    openAndAccept();
    // Used as the adapter's receive buffer size; the burst goes 5000 bytes beyond it.
    const int capacity = 128 * 1024;
    std::string burst(capacity + 5000, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) {
        burst[i] = static_cast<char>(i % 251);
    }
    writeToPeer(mPeer, burst);
    // The buffer fills to capacity first; the remaining 5000 bytes must still arrive once the
    // reader takes some.
    ASSERT_TRUE(AdapterProbe::waitForBuffered(*mAdapter, capacity));
    EXPECT_EQ(burst, AdapterProbe::receiveExactly(*mAdapter, burst.size()));
}

// Bytes reach the reader through its own reads of the socket and, between
// calls, through the socket's thread; both must keep the stream's order, and
// the peer's end must still come once, after the last byte.
TEST_F(ClientModeTest, ReaderAndSocketThreadKeepTheOrderAndTheEndComesOnce) {
    openAndAccept();
    std::string stream(1024 * 1024, '\0');
    for (std::size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    std::thread writer([&] {
        // Piece sizes cycle from one byte to 64 KiB, so reads meet writes of many shapes.
        const std::size_t pieces[] = {1, 3000, 17, 65536, 512};
        for (std::size_t sent = 0, i = 0; sent < stream.size(); ++i) {
            const std::size_t length = std::min(pieces[i % 5], stream.size() - sent);
            writeToPeer(mPeer, stream.substr(sent, length));
            sent += length;
        }
        mPeer.close();
    });
    // Five maxima and three time-outs cycle at different periods, giving fifteen combinations;
    // 65535 is the largest unsigned short.
    const unsigned short maxima[] = {1, 4096, 7, 65535, 300};
    const unsigned int timeouts[] = {0, 1, 50};
    std::vector<char> received;
    std::vector<char> data;
    bool ended = false;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    for (int call = 0; !ended && Clock::now() < end; ++call) {
        // Now and then the socket's thread delivers on its own meanwhile.
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(call % 16 == 0 ? 200 : 0);
        // Waits only while nothing is buffered: up to 200 ms on every sixteenth call, and not at
        // all otherwise.
        while (mAdapter->numReceivedCharsAvailable() == 0 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        data.clear();
        if (mAdapter->getReceived(data, maxima[call % 5], timeouts[call % 3])) {
            // A true result with no data is the end of the stream, and the loop stops there.
            ended = data.empty();
            received.insert(received.end(), data.begin(), data.end());
        }
    }
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(std::string(received.begin(), received.end()) == stream);
    // No second end follows the first.
    EXPECT_FALSE(mAdapter->getReceived(data, 1, 50));
}

// Listening mode with a connecting test client on loopback.
class ListeningModeTest : public ::testing::TestWithParam<const char*> {
protected:
    // mPort is chosen before the adapter is made, and the test clients later connect to it.
    ListeningModeTest() : mPort(Loopback::freePort()), mClient(mIo) {
        mAdapter = createAdapter(std::string(GetParam()) + ":" + std::to_string(mPort));
    }

    void connectClient(tcp::socket& client) {
        client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), mPort));
    }

    boost::asio::io_context mIo;
    unsigned short mPort;
    tcp::socket mClient;
    std::shared_ptr<SerialAdapter> mAdapter;
};

TEST_P(ListeningModeTest, ServesOneClientAfterAnother) {
    ASSERT_TRUE(mAdapter->open());
    // Before a client connects there is nobody to send to, so send is refused.
    EXPECT_FALSE(mAdapter->send(bytes("early")));

    connectClient(mClient);
    writeToPeer(mClient, "ab");
    EXPECT_EQ("ab", AdapterProbe::receiveExactly(*mAdapter, 2));
    EXPECT_TRUE(mAdapter->send(bytes("cd")));
    EXPECT_EQ("cd", readFromPeer(mClient, 2));

    writeToPeer(mClient, "xy");
    mClient.close();
    EXPECT_EQ("xy", AdapterProbe::receiveExactly(*mAdapter, 2));
    std::vector<char> data;
    EXPECT_TRUE(mAdapter->getReceived(data, 1, 10000));
    EXPECT_TRUE(data.empty());
    // Exactly one close event: the next call waits again.
    EXPECT_FALSE(mAdapter->getReceived(data, 1, 50));

    tcp::socket next(mIo);
    // The adapter accepts a new client after the first one left.
    connectClient(next);
    writeToPeer(next, "second");
    EXPECT_EQ("second", AdapterProbe::receiveExactly(*mAdapter, 6));
    EXPECT_TRUE(mAdapter->send(bytes("ok")));
    EXPECT_EQ("ok", readFromPeer(next, 2));
}

TEST_P(ListeningModeTest, KeepsListeningAfterAFailedAccept) {
    ASSERT_TRUE(mAdapter->open());
    // The client socket is opened before descriptors run out, so the connect inside needs no new
    // one.
    mClient.open(tcp::v4());
    const tcp::endpoint server(boost::asio::ip::address_v4::loopback(), mPort);
    {
        // Nothing in here may need a descriptor, not even a sanitizer's check.
        DescriptorExhaustion exhaustion;
        mClient.connect(server);
        // The adapter's accept fails for want of a descriptor meanwhile; there
        // is nothing to wait for, only time to let it fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    writeToPeer(mClient, "late");
    // The connection made while accept failed still reaches the adapter afterwards, so the adapter
    // must go on listening after the failure.
    ASSERT_EQ("late", AdapterProbe::receiveExactly(*mAdapter, 4));
    EXPECT_TRUE(mAdapter->send(bytes("ok")));
    EXPECT_EQ("ok", readFromPeer(mClient, 2));
}

TEST_P(ListeningModeTest, MaximumOfZeroConsumesAPendingCloseEvent) {
    ASSERT_TRUE(mAdapter->open());
    connectClient(mClient);
    mClient.close();
    std::vector<char> data;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    bool closed = false;
    while (!closed && Clock::now() < end) {
        // With a maximum of zero, the call returns false until the close event is pending, then
        // consumes it and returns true with no data.
        closed = mAdapter->getReceived(data, 0, 0);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(data.empty());
    EXPECT_FALSE(mAdapter->getReceived(data, 0, 0));
}

// Both spellings of the listening word must select listening mode.
INSTANTIATE_TEST_SUITE_P(HostWords, ListeningModeTest, ::testing::Values("SERVER", "server"));

}  // namespace
