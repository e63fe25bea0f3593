// The shared-memory plug-in over the real segment: two adapters in this
// process, and the far end in a process of its own (vuk-ipc-peer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IpcSerialAdapterSharedMemoryBuffer_t.h"
#include "vuk/common/SerialAdapterPlugin.h"

namespace bip = boost::interprocess;
namespace bp = boost::process;

namespace {

typedef std::chrono::steady_clock Clock;
typedef std::shared_ptr<SerialAdapter> Adapter;
typedef IpcSerialAdapterSharedMemoryBuffer_t Block;
typedef std::atomic<std::int32_t> HeartBeat;

const std::chrono::seconds kPatience(20);

std::string uniqueChannel() {
    static std::atomic<int> counter{0};
    return "vuk-ipc-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

Adapter createAdapter(const std::string& channel, bool server) {
    Adapter adapter(createSerialAdapterInstance(channel), [](SerialAdapter* a) { a->destroy(); });
    if (server) {
        adapter->setParameter("is_server", "");
    }
    return adapter;
}

std::string errorText(SerialAdapter& adapter) {
    std::string text;
    int detail = -1;
    adapter.getErrorDescription(adapter.getErrorCode(), text, &detail);
    return text;
}

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

bool segmentExists(const std::string& channel) {
    struct stat status;
    return ::stat(("/dev/shm/" + channel).c_str(), &status) == 0;
}

std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// Every byte value, in an order that shows any loss, reordering or repeat.
std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& byte : data) {
        byte = static_cast<char>(random());
    }
    return data;
}

// Sends everything in chunks, repeating a refused chunk until there is room.
bool sendAll(SerialAdapter& adapter, const std::string& data, std::size_t chunk = 700) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    for (std::size_t offset = 0; offset < data.size();) {
        const std::size_t count = std::min(chunk, data.size() - offset);
        if (adapter.send(std::vector<char>(data.begin() + offset, data.begin() + offset + count))) {
            offset += count;
        } else if (Clock::now() > deadline) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

struct Received {
    std::string data;
    bool ended = false;
};

// Takes bytes until count arrived, the other side has gone, or patience ran out.
Received receive(SerialAdapter& adapter, std::size_t count) {
    Received received;
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (received.data.size() < count && Clock::now() < deadline) {
        std::vector<char> chunk;
        if (!adapter.getReceived(chunk, 4096, 100)) {
            continue;
        }
        if (chunk.empty()) {
            received.ended = true;
            break;
        }
        received.data.append(chunk.begin(), chunk.end());
    }
    return received;
}

Received receiveUntilEnd(SerialAdapter& adapter) { return receive(adapter, std::string::npos); }

bool waitForBuffered(SerialAdapter& adapter, int count) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (adapter.numReceivedCharsAvailable() < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A server and a client of one channel in this process.
struct Pair {
    Pair()
        : channel(uniqueChannel()),
          server(createAdapter(channel, true)),
          client(createAdapter(channel, false)) {}
    bool open() { return server->open() && client->open(); }

    std::string channel;
    Adapter server;
    Adapter client;
};

TEST(IpcSerialAdapter, BytesArriveInOrderBothWays) {
    Pair pair;
    ASSERT_TRUE(pair.open()) << errorText(*pair.server) << errorText(*pair.client);
    ASSERT_TRUE(pair.client->send(bytes("0123456789")));
    EXPECT_EQ(receive(*pair.server, 10).data, "0123456789");
    ASSERT_TRUE(pair.server->send(bytes("abc")));
    EXPECT_EQ(receive(*pair.client, 3).data, "abc");
}

TEST(IpcSerialAdapter, LargeTransfersBothWaysAtOnceArriveWhole) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    const std::string up = pattern(200000, 1);
    const std::string down = pattern(200000, 2);
    Received atServer;
    Received atClient;
    std::thread serverReader([&] { atServer = receive(*pair.server, up.size()); });
    std::thread clientReader([&] { atClient = receive(*pair.client, down.size()); });
    std::thread serverWriter([&] { EXPECT_TRUE(sendAll(*pair.server, down)); });
    EXPECT_TRUE(sendAll(*pair.client, up, 1024));
    serverWriter.join();
    serverReader.join();
    clientReader.join();
    EXPECT_TRUE(atServer.data == up) << atServer.data.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(atClient.data == down) << atClient.data.size() << " of " << down.size() << " bytes";
}

// With nobody reading, the channel fills up and then refuses whole sends:
// what it accepted arrives completely once read, and nothing else.
TEST(IpcSerialAdapter, SendIsAllOrNothingAndNothingIsDropped) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    EXPECT_FALSE(pair.client->send(std::vector<char>(1025, 'x')));
    const std::string data = pattern(10000, 3);
    std::size_t accepted = 0;
    for (int refusedInARow = 0; refusedInARow < 30 && accepted + 100 <= data.size();) {
        if (pair.client->send(std::vector<char>(data.begin() + accepted, data.begin() + accepted + 100))) {
            accepted += 100;
            refusedInARow = 0;
        } else {
            ++refusedInARow;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Two queues of 1024 bytes and one block of 512 between them.
    EXPECT_GE(accepted, 1024u);
    EXPECT_LE(accepted, 2560u);
    Received received = receive(*pair.server, accepted);
    EXPECT_TRUE(received.data == data.substr(0, accepted)) << received.data.size() << " of " << accepted;
    std::vector<char> more;
    EXPECT_FALSE(pair.server->getReceived(more, 1, 300));
    EXPECT_TRUE(pair.client->send(bytes("again")));
    EXPECT_EQ(receive(*pair.server, 5).data, "again");
}

TEST(IpcSerialAdapter, SegmentIsPrivateExclusiveAndGoneOnceTheClientAttached) {
    Pair pair;
    ASSERT_TRUE(pair.server->open());
    struct stat status;
    ASSERT_EQ(::stat(("/dev/shm/" + pair.channel).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    Adapter second = createAdapter(pair.channel, true);
    EXPECT_FALSE(second->open());
    EXPECT_TRUE(startsWith(errorText(*second), "Unable to create shared memory ('")) << errorText(*second);

    ASSERT_TRUE(pair.client->open());
    EXPECT_FALSE(segmentExists(pair.channel));
    ASSERT_TRUE(pair.client->send(bytes("still here")));
    EXPECT_EQ(receive(*pair.server, 10).data, "still here");
}

TEST(IpcSerialAdapter, ClientWithoutServerFails) {
    Adapter client = createAdapter(uniqueChannel(), false);
    EXPECT_FALSE(client->open());
    EXPECT_TRUE(startsWith(errorText(*client), "Unable to open shared memory (")) << errorText(*client);
}

struct SegmentCase {
    std::string name;
    std::size_t size;
    std::function<void(bip::managed_shared_memory&)> build;
    std::string error;  // empty: the client attaches
};

void versionOnly(bip::managed_shared_memory& segment, std::uint16_t version) {
    segment.construct<std::uint16_t>("Version")(version);
}

void layout(bip::managed_shared_memory& segment, std::uint16_t version) {
    versionOnly(segment, version);
    segment.construct<HeartBeat>("HeartBeat")(0);
    segment.construct<Block>("ClientReadData")();
    segment.construct<Block>("ServerReadData")();
}

const char* const kVersionsDiffer = "Client/server versions do not match.";
const char* const kUnusable = "Unable to open shared memory (";

class IpcSerialAdapterSegment : public ::testing::TestWithParam<SegmentCase> {};

// A segment made by someone else: only exactly our version with all our objects is accepted.
TEST_P(IpcSerialAdapterSegment, ClientChecksVersionAndObjects) {
    const SegmentCase& c = GetParam();
    const std::string channel = uniqueChannel();
    {
        bip::managed_shared_memory segment(bip::create_only, channel.c_str(), c.size, nullptr,
                                           bip::permissions(0600));
        c.build(segment);
    }
    Adapter client = createAdapter(channel, false);
    const bool opened = client->open();
    bip::shared_memory_object::remove(channel.c_str());
    EXPECT_EQ(opened, c.error.empty());
    EXPECT_TRUE(startsWith(errorText(*client), c.error)) << errorText(*client);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, IpcSerialAdapterSegment,
    ::testing::Values(
        SegmentCase{"OursWithoutClientHeartBeat", 2048, [](bip::managed_shared_memory& s) { layout(s, 16); },
                    ""},
        SegmentCase{"Version17", 2048, [](bip::managed_shared_memory& s) { layout(s, 17); }, kVersionsDiffer},
        SegmentCase{"Version255", 2048, [](bip::managed_shared_memory& s) { layout(s, 255); },
                    kVersionsDiffer},
        SegmentCase{"Version256", 2048, [](bip::managed_shared_memory& s) { layout(s, 256); },
                    kVersionsDiffer},
        SegmentCase{"OnlyAVersion", 2048, [](bip::managed_shared_memory& s) { versionOnly(s, 16); },
                    kUnusable},
        SegmentCase{"VersionOfAnotherType", 2048,
                    [](bip::managed_shared_memory& s) { s.construct<std::uint64_t>("Version")(16); },
                    kUnusable},
        SegmentCase{"BlockOfAnotherType", 2048,
                    [](bip::managed_shared_memory& s) {
                        versionOnly(s, 16);
                        s.construct<HeartBeat>("HeartBeat")(0);
                        s.construct<Block>("ClientReadData")();
                        s.construct<char>("ServerReadData")[16]();
                    },
                    kUnusable},
        SegmentCase{"OtherSize", 4096, [](bip::managed_shared_memory& s) { layout(s, 16); }, kUnusable}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return info.param.name; });

class IpcSerialAdapterClose : public ::testing::TestWithParam<bool> {};

// Closing flushes: the peer gets every byte first, then one end of connection,
// whichever side closes (the client's end is told by its own heartbeat).
TEST_P(IpcSerialAdapterClose, PeerGetsEverythingThenTheEnd) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    SerialAdapter& closing = GetParam() ? *pair.server : *pair.client;
    SerialAdapter& staying = GetParam() ? *pair.client : *pair.server;
    const std::string data = pattern(30000, 4);
    Received received;
    std::thread reader([&] { received = receiveUntilEnd(staying); });
    EXPECT_TRUE(sendAll(closing, data));
    closing.close();
    reader.join();
    EXPECT_TRUE(received.data == data) << received.data.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(received.ended);
    std::vector<char> more;
    EXPECT_FALSE(staying.getReceived(more, 1, 200));
    EXPECT_FALSE(staying.send(bytes("nobody")));
}

INSTANTIATE_TEST_SUITE_P(Sides, IpcSerialAdapterClose, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ServerCloses" : "ClientCloses";
                         });

// Bytes taken in the same call as the end are kept; the end comes with the next call.
TEST(IpcSerialAdapter, EndAfterBytesInOneCallKeepsTheBytes) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    ASSERT_TRUE(pair.server->send(bytes("abcde")));
    pair.server->close();
    ASSERT_TRUE(waitForBuffered(*pair.client, 6));
    std::vector<char> data{'x'};
    EXPECT_TRUE(pair.client->getReceived(data, 100, 1000));
    EXPECT_EQ(std::string(data.begin(), data.end()), "xabcde");
    data.clear();
    EXPECT_TRUE(pair.client->getReceived(data, 100, 1000));
    EXPECT_TRUE(data.empty());
    EXPECT_FALSE(pair.client->getReceived(data, 100, 100));
}

TEST(IpcSerialAdapter, GetReceivedTakesWhatIsAskedAndNoMore) {
    std::vector<char> data;
    EXPECT_FALSE(createAdapter(uniqueChannel(), false)->getReceived(data, 1, 3600000));
    Pair pair;
    ASSERT_TRUE(pair.open());
    EXPECT_FALSE(pair.server->getReceived(data, 0, 3600000));
    ASSERT_TRUE(pair.client->send(bytes("0123456789")));
    ASSERT_TRUE(waitForBuffered(*pair.server, 10));
    EXPECT_TRUE(pair.server->getReceived(data, 0, 1000));
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(pair.server->getReceived(data, 4, 1000));
    EXPECT_EQ(std::string(data.begin(), data.end()), "0123");
    EXPECT_EQ(pair.server->numReceivedCharsAvailable(), 6);
}

TEST(IpcSerialAdapter, ParametersAndPluginFunctions) {
    Adapter adapter = createAdapter("some-channel", false);
    EXPECT_EQ(adapter->getName(), "some-channel");
    EXPECT_TRUE(adapter->setParameter("is_server", "false"));
    EXPECT_FALSE(adapter->setParameter("connect_timeout_ms", "100"));
    EXPECT_TRUE(adapter->setBaudRate(9600));
    EXPECT_TRUE(adapter->setBaudRate(230400));
    EXPECT_FALSE(adapter->setBaudRate(1000));
    EXPECT_FALSE(adapter->setParameters(9600, 8, 0, SerialAdapter::ParityNone));
    EXPECT_EQ(adapter->getErrorCode(), 0);
    EXPECT_EQ(adapter->getState(), 0);
    std::vector<char> sent;
    EXPECT_FALSE(adapter->getSent(sent, 1, 0));
    EXPECT_EQ(getVersion(), 16);
    std::string name = "unchanged";
    EXPECT_EQ(getFirstChannelName(name), 0);
    EXPECT_EQ(getNextChannelName(name), 0);
    EXPECT_EQ(name, "unchanged");
    EXPECT_FALSE(adapter->send(bytes("closed")));
}

std::set<std::string> exportedSymbols(const std::string& library) {
    std::set<std::string> symbols;
    FILE* nm = ::popen(("nm -D --defined-only " + library).c_str(), "r");
    char line[512];
    while (nm && std::fgets(line, sizeof line, nm)) {
        std::string text(line);
        const std::size_t last = text.find_last_of(' ');
        symbols.insert(text.substr(last + 1, text.find_last_not_of('\n') - last));
    }
    if (nm) {
        ::pclose(nm);
    }
    return symbols;
}

TEST(IpcSerialAdapter, OnlyThePluginFunctionsAreExported) {
    EXPECT_EQ(exportedSymbols(VUK_IPC_PLUGIN_PATH),
              (std::set<std::string>{"createSerialAdapterInstance", "getFirstChannelName",
                                     "getNextChannelName", "setLogger", "getVersion", "VukDllLog"}));
}

// The far end in a process of its own, echoing what it receives.
class Peer {
public:
    Peer(const std::string& role, const std::string& channel)
        : mChild(VUK_IPC_PEER_PATH, role, channel, bp::std_out > mOut) {}
    ~Peer() {
        if (mChild.running()) {
            mChild.terminate();
        }
    }

    std::string firstLine() {
        std::string line;
        std::getline(mOut, line);
        return line;
    }
    void kill() { ::kill(mChild.id(), SIGKILL); }
    bool endsWithin(std::chrono::seconds limit) { return mChild.wait_for(limit); }
    int exitCode() const { return mChild.exit_code(); }

private:
    bp::ipstream mOut;
    bp::child mChild;
};

TEST(IpcSerialAdapterProcesses, DataMakesTheRoundTripThroughAnotherProcess) {
    const std::string channel = uniqueChannel();
    Adapter server = createAdapter(channel, true);
    ASSERT_TRUE(server->open());
    Peer peer("client", channel);
    ASSERT_EQ(peer.firstLine(), "ready");
    const std::string data = pattern(100000, 6);
    Received echoed;
    std::thread reader([&] { echoed = receive(*server, data.size()); });
    EXPECT_TRUE(sendAll(*server, data));
    reader.join();
    EXPECT_TRUE(echoed.data == data) << echoed.data.size() << " of " << data.size() << " bytes";
    server->close();
    ASSERT_TRUE(peer.endsWithin(std::chrono::seconds(10)));
    EXPECT_EQ(peer.exitCode(), 0);
}

class IpcSerialAdapterKilledPeer : public ::testing::TestWithParam<bool> {};

// Whichever side is killed, the other one learns within its heartbeat time-out.
TEST_P(IpcSerialAdapterKilledPeer, TheOtherSideSeesItGo) {
    const bool peerIsServer = GetParam();
    const std::string channel = uniqueChannel();
    Adapter adapter = createAdapter(channel, !peerIsServer);
    if (!peerIsServer) {
        ASSERT_TRUE(adapter->open());
    }
    Peer peer(peerIsServer ? "server" : "client", channel);
    ASSERT_EQ(peer.firstLine(), "ready");
    if (peerIsServer) {
        ASSERT_TRUE(adapter->open()) << errorText(*adapter);
    }
    ASSERT_TRUE(adapter->send(bytes("ping")));
    EXPECT_EQ(receive(*adapter, 4).data, "ping");
    peer.kill();
    EXPECT_TRUE(receiveUntilEnd(*adapter).ended);
}

INSTANTIATE_TEST_SUITE_P(Roles, IpcSerialAdapterKilledPeer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Server" : "Client";
                         });

}  // namespace
