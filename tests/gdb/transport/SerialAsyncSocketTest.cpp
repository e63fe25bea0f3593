/*
 * Runs the serial async bridge over the socket serial adapter, with a loopback TCP acceptor acting
 * as the GDB server. Each test gets a fresh setup: the adapter is opened against the acceptor's
 * port, the connection is accepted on mPeer, and the adapter is then handed to the bridge. Each
 * helper starts one asynchronous bridge operation and runs the caller's io_context until it runs
 * out of work, then returns the recorded completion. The peer side uses blocking reads and writes,
 * so every peer step finishes before the bridge runs.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "BridgeCompletion.h"
#include "vuk/gdb/transport/SerialAdapterFactory.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

namespace {

using boost::asio::ip::tcp;

// The bridge over the real socket plug-in, with a GDB-server-like peer on loopback.
class SerialAsyncSocketTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port. mPeerIo is declared before mAcceptor and mPeer, so
    // it is constructed before the objects that use it.
    SerialAsyncSocketTest()
        : mAcceptor(mPeerIo, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          mPeer(mPeerIo),
          mBridge(new SerialAsyncIoObject(mIo)) {}

    void SetUp() override {
        mAdapter = SerialAdapterFactory::getInstance(
            SerialAdapterFactory::SocketSerial,
            "127.0.0.1:" + std::to_string(mAcceptor.local_endpoint().port()));
        ASSERT_TRUE(mAdapter->setParameter("connect_timeout_ms", "10000"));
        ASSERT_TRUE(mAdapter->open());
        // The acceptor has been listening since construction, so open() can connect before this
        // accept picks the connection up.
        mAcceptor.accept(mPeer);
        mBridge->setAdapter(mAdapter);
    }

    void TearDown() override { mBridge.reset(); }

    void runCaller() {
        // run() leaves the context stopped once it runs out of work, and a later run() would
        // return at once without this restart.
        mIo.restart();
        mIo.run();
    }

    BridgeCompletion readUntil(char delimiter) {
        BridgeCompletion completion;
        mBridge->asyncReadUntilDelimiter(delimiter, SerialAsyncIoObject::noDeadline(),
                                         recordRead(completion));
        runCaller();
        return completion;
    }

    BridgeCompletion write(const std::string& text) {
        BridgeCompletion completion;
        mBridge->asyncWrite(std::vector<char>(text.begin(), text.end()), SerialAsyncIoObject::noDeadline(),
                            recordWrite(completion));
        runCaller();
        return completion;
    }

    boost::asio::io_context mPeerIo;
    tcp::acceptor mAcceptor;
    tcp::socket mPeer;
    boost::asio::io_context mIo;
    boost::shared_ptr<SerialAdapter> mAdapter;
    std::unique_ptr<SerialAsyncIoObject> mBridge;
};

TEST_F(SerialAsyncSocketTest, CarriesAPacketExchange) {
    EXPECT_FALSE(write("+$qSupported#37").error);
    std::string request(15, '\0');
    // boost::asio::read blocks until all 15 bytes have arrived, which is the length of the packet
    // written above.
    boost::asio::read(mPeer, boost::asio::buffer(&request[0], request.size()));
    EXPECT_EQ("+$qSupported#37", request);

    boost::asio::write(mPeer, boost::asio::buffer(std::string("+$OK#9a")));
    // The data of a delimited read ends with the delimiter, so "+$OK#9a" splits into "+$", then
    // "OK#", leaving the two checksum bytes.
    EXPECT_EQ("+$", readUntil('$').data);
    EXPECT_EQ("OK#", readUntil('#').data);
    BridgeCompletion checksum;
    // The two checksum characters are read by count, because no delimiter follows them.
    mBridge->asyncRead(2, SerialAsyncIoObject::noDeadline(), recordRead(checksum));
    runCaller();
    EXPECT_FALSE(checksum.error);
    EXPECT_EQ("9a", checksum.data);
}

TEST_F(SerialAsyncSocketTest, ServerGoingAwayEndsTheReadWithResetAndFailsLaterWrites) {
    // No listener any more, so the adapter cannot reconnect behind our back.
    mAcceptor.close();
    // The packet is left without its '#', so the read below can only end when the peer closes.
    boost::asio::write(mPeer, boost::asio::buffer(std::string("$T05")));
    mPeer.close();
    BridgeCompletion read = readUntil('#');
    // The read ends with connection_reset but still carries the four bytes that arrived before the
    // close.
    EXPECT_EQ(boost::asio::error::connection_reset, read.error);
    EXPECT_EQ("$T05", read.data);

    BridgeCompletion written = write("$g#67");
    EXPECT_EQ(1, written.calls);
    EXPECT_TRUE(written.error);
}

// Only 3 of the 4 requested bytes ever arrive, so the 300 ms deadline ends the read with timed_out
// and no data.
TEST_F(SerialAsyncSocketTest, DeadlineEndsAReadThatGetsTooLittle) {
    boost::asio::write(mPeer, boost::asio::buffer(std::string("abc")));
    BridgeCompletion completion;
    mBridge->asyncRead(4, SerialAsyncWrapper::Clock::now() + boost::chrono::milliseconds(300),
                       recordRead(completion));
    runCaller();
    EXPECT_EQ(boost::asio::error::timed_out, completion.error);
    EXPECT_EQ("", completion.data);
}

}  // namespace
