// The shared-memory plug-in over the real segment: two adapters in this
// process, and the far end in a process of its own (vuk-ipc-peer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IpcSegmentHeader_t.h"
#include "IpcSerialAdapterSharedMemory.h"
#include "vuk/common/SerialAdapterPlugin.h"
#include "vuk/testing/adapter/AdapterProbe.h"

namespace bip = boost::interprocess;
namespace bp = boost::process;

namespace {

typedef std::shared_ptr<SerialAdapter> Adapter;
typedef IpcSerialAdapterSharedMemory Segment;

// The capacity of one ring; the transfer sizes below are built from it so that each ring fills and
// drains several times over.
const std::size_t kRing = Segment::kRingCapacity;

// Names a fresh channel per call from the process id and a counter, e.g. vuk-ipc-test-4242-1 and
// then vuk-ipc-test-4242-2, so test processes running side by side and cases within one process
// never meet on one segment. The counter is atomic, so calls from any thread get distinct numbers.
std::string uniqueChannel() {
    static std::atomic<int> counter{0};
    return "vuk-ipc-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The instance comes from the plug-in's factory and goes back through its own destroy(), not
// delete. Setting is_server, even with an empty value, makes the server side; without it the
// adapter is a client.
Adapter createAdapter(const std::string& channel, bool server) {
    Adapter adapter(createSerialAdapterInstance(channel), [](SerialAdapter* a) { a->destroy(); });
    if (server) {
        adapter->setParameter("is_server", "");
    }
    return adapter;
}

// Asks for the text of the adapter's current error code; the detail value the call fills in is not
// used.
std::string errorText(SerialAdapter& adapter) {
    std::string text;
    int detail = -1;
    adapter.getErrorDescription(adapter.getErrorCode(), text, &detail);
    return text;
}

// rfind from position 0 can only match at the start, so this is a prefix test: "abc" starts with
// "ab", "xab" does not.
bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// On Linux, POSIX shared memory objects appear as files under /dev/shm, so channel c has a segment
// exactly while /dev/shm/c exists.
bool segmentExists(const std::string& channel) {
    struct stat status;
    return ::stat(("/dev/shm/" + channel).c_str(), &status) == 0;
}

std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// Every byte value, in an order that shows any loss, reordering or repeat.
std::string pattern(std::size_t size, unsigned seed) {
    // Seeded, so a case gets the same bytes on every run, and different seeds keep the two
    // directions of one test apart; the cast keeps the low eight bits of each draw.
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& byte : data) {
        byte = static_cast<char>(random());
    }
    return data;
}

// What receiveUntilEnd collected, and whether the end of connection came before it stopped.
struct Received {
    std::string data;
    bool ended = false;
};

Received receiveUntilEnd(SerialAdapter& adapter) {
    Received received;
    received.ended = AdapterProbe::receiveUntilEnd(adapter, received.data);
    return received;
}

// A server and a client of one channel in this process.
struct Pair {
    // channel is declared before server and client, so it is set before either is built from it.
    Pair()
        : channel(uniqueChannel()),
          server(createAdapter(channel, true)),
          client(createAdapter(channel, false)) {}
    // Server first, since a client without a server fails (see ClientWithoutServerFails); &&
    // leaves the client unopened when the server fails.
    bool open() { return server->open() && client->open(); }

    std::string channel;
    Adapter server;
    Adapter client;
};

TEST(IpcSerialAdapter, BytesArriveInOrderBothWays) {
    Pair pair;
    // Both names go into the message, so a failure shows which side refused.
    ASSERT_TRUE(pair.open()) << errorText(*pair.server) << errorText(*pair.client);
    ASSERT_TRUE(pair.client->send(bytes("0123456789")));
    EXPECT_EQ(AdapterProbe::receiveExactly(*pair.server, 10), "0123456789");
    ASSERT_TRUE(pair.server->send(bytes("abc")));
    EXPECT_EQ(AdapterProbe::receiveExactly(*pair.client, 3), "abc");
}

// The parameter is the size of each send.
class IpcSerialAdapterTransfer : public ::testing::TestWithParam<std::size_t> {};

// Both ways at once, in sends of one size, wrapping around the rings many times.
TEST_P(IpcSerialAdapterTransfer, LargeTransfersBothWaysAtOnceArriveWhole) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    // The two directions differ in length and seed, so bytes crossing into the wrong direction or
    // arriving out of order cannot compare equal.
    const std::string up = pattern(5 * kRing + 12345, 1);
    const std::string down = pattern(3 * kRing + 777, 2);
    std::string atServer;
    std::string atClient;
    // Readers start before any writer, so the rings drain while they fill; each side sends and
    // receives at once, so a send that waits for room must not stall the other direction.
    std::thread serverReader([&] { atServer = AdapterProbe::receiveExactly(*pair.server, up.size()); });
    std::thread clientReader([&] { atClient = AdapterProbe::receiveExactly(*pair.client, down.size()); });
    std::thread serverWriter([&] { EXPECT_TRUE(AdapterProbe::sendAll(*pair.server, down, GetParam())); });
    // The client's sends run on the main thread, alongside the server's writer thread.
    EXPECT_TRUE(AdapterProbe::sendAll(*pair.client, up, GetParam()));
    serverWriter.join();
    serverReader.join();
    clientReader.join();
    EXPECT_TRUE(atServer == up) << atServer.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(atClient == down) << atClient.size() << " of " << down.size() << " bytes";
}

// Sizes that do not divide 1024, 1024 itself, one byte more, 64 KiB, and a whole ring, the largest
// send that fits. A case is named e.g.
// SendSizes/IpcSerialAdapterTransfer.LargeTransfersBothWaysAtOnceArriveWhole/Of1025.
INSTANTIATE_TEST_SUITE_P(SendSizes, IpcSerialAdapterTransfer,
                         ::testing::Values(700, 1024, 1025, 65536, kRing),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "Of" + std::to_string(info.param);
                         });

// With nobody reading, the ring fills up and then refuses whole sends: what
// it accepted arrives completely once read, and nothing else. A send larger
// than the ring is never taken.
TEST(IpcSerialAdapter, SendIsAllOrNothingAndNothingIsDropped) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    // One byte over the capacity is refused even by an empty ring.
    EXPECT_FALSE(pair.client->send(std::vector<char>(kRing + 1, 'x')));
    const std::size_t piece = 100000;
    const std::string data = pattern(2 * kRing, 3);
    std::size_t accepted = 0;
    // Sends 100000-byte pieces of a pattern twice the ring's size until one is refused; the size
    // bound only stops the loop if the ring takes all 2 * kRing bytes.
    while (accepted + piece <= data.size() &&
           pair.client->send(std::vector<char>(data.begin() + accepted, data.begin() + accepted + piece))) {
        accepted += piece;
    }
    // Only whole pieces fit: with a capacity of 250000, two sends are taken, and the third,
    // needing 100000 bytes with 50000 free, is refused.
    EXPECT_EQ(accepted, kRing / piece * piece);
    EXPECT_EQ(AdapterProbe::receiveExactly(*pair.server, accepted), data.substr(0, accepted));
    std::vector<char> more;
    // Nothing beyond the accepted bytes arrives within 300 ms, so refused sends left no part of
    // themselves in the ring.
    EXPECT_FALSE(pair.server->getReceived(more, 1, 300));
    // Once drained, a send of exactly the capacity fits.
    EXPECT_TRUE(pair.client->send(std::vector<char>(kRing, 'y')));
    EXPECT_EQ(AdapterProbe::receiveExactly(*pair.server, kRing), std::string(kRing, 'y'));
}

TEST(IpcSerialAdapter, SegmentIsPrivateExclusiveAndGoneOnceTheClientAttached) {
    Pair pair;
    // Only the server is open, so the segment is still named in /dev/shm and its mode can be read.
    ASSERT_TRUE(pair.server->open());
    struct stat status;
    ASSERT_EQ(::stat(("/dev/shm/" + pair.channel).c_str(), &status), 0);
    // Owner read and write only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A second server on the same channel is refused; the owner it names is this very process,
    // which is still running.
    Adapter second = createAdapter(pair.channel, true);
    EXPECT_FALSE(second->open());
    EXPECT_EQ(errorText(*second),
              "Unable to create shared memory ('File exists'): the channel belongs to process " +
                  std::to_string(::getpid()) + ", which still runs.");

    // Once the client attaches, the name is gone from /dev/shm, yet data still flows through the
    // segment both ends have mapped.
    ASSERT_TRUE(pair.client->open());
    EXPECT_FALSE(segmentExists(pair.channel));
    ASSERT_TRUE(pair.client->send(bytes("still here")));
    EXPECT_EQ(AdapterProbe::receiveExactly(*pair.server, 10), "still here");
}

TEST(IpcSerialAdapter, ClientWithoutServerFails) {
    Adapter client = createAdapter(uniqueChannel(), false);
    EXPECT_FALSE(client->open());
    // Only the prefix is fixed; the cause in the parentheses is the system's text.
    EXPECT_TRUE(startsWith(errorText(*client), "Unable to open shared memory (")) << errorText(*client);
}

// A NUL would cut the name short, to one that may be someone else's.
TEST(IpcSerialAdapter, ChannelNamesWithANulAreRefused) {
    // Both roles are tried; a segment must not appear under the part of the name before the NUL.
    const std::string prefix = uniqueChannel();
    for (bool server : {true, false}) {
        Adapter adapter = createAdapter(prefix + std::string(1, '\0') + "rest", server);
        EXPECT_FALSE(adapter->open());
        EXPECT_EQ(errorText(*adapter), "The channel name holds a NUL character.");
        EXPECT_FALSE(segmentExists(prefix));
    }
}

// A process that has ended and been reaped: its id names nobody.
pid_t goneProcess() {
    // Waiting for the child reaps it, so its id no longer names a running process.
    bp::child finished("/bin/true");
    finished.wait();
    return finished.id();
}

// Returns field 22 of /proc/self/stat, the process start time in clock ticks since boot. Field 2,
// the command name, may hold spaces or parentheses, so parsing starts two characters past the last
// ')', at field 3; after twenty reads, field holds field 22.
std::uint64_t ownStartTime() {
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i) {
        fields >> field;
    }
    return std::stoull(field);
}

// A segment as a server of this version makes it, for the cases to spoil.
void writeHeader(IpcSegmentHeader_t& header, pid_t server, std::uint64_t start) {
    // Fills every field the cases inspect, so a spoiled case differs from a good header only in
    // what it changes.
    std::memcpy(header.magic, IpcSegmentHeader_t::kMagic, sizeof header.magic);
    header.version = Segment::kVersion;
    header.ringCapacity = kRing;
    header.serverPid = server;
    header.serverStart = start;
    header.state = IpcSegmentHeader_t::kReady;
}

// Edits a header that makeSegment has just constructed in the segment.
typedef std::function<void(IpcSegmentHeader_t&)> Spoil;

// Made by hand, at the size a segment of this version has.
void makeSegment(const std::string& channel, bip::offset_t size, const Spoil& spoil) {
    bip::shared_memory_object object(bip::create_only, channel.c_str(), bip::read_write,
                                     bip::permissions(0600));
    object.truncate(size);
    if (size >= static_cast<bip::offset_t>(Segment::kHeaderSize) && spoil) {
        bip::mapped_region region(object, bip::read_write, 0, Segment::kHeaderSize);
        spoil(*new (region.get_address()) IpcSegmentHeader_t());
    }
}

// Names this running process with its true start time, so the server check passes and only the
// field spoil changes is wrong.
void oursThen(IpcSegmentHeader_t& header, const Spoil& spoil) {
    writeHeader(header, ::getpid(), ownStartTime());
    spoil(header);
}

struct SegmentCase {
    std::string name;
    // The length makeSegment gives the segment.
    bip::offset_t size;
    // May be null: then no header is written.
    Spoil spoil;
    std::string clientError;  // empty: the client attaches
    std::string serverError;  // empty: a new server takes the name over
};

// kInTheWay is what a new server reports for a segment it cannot read as one of this version;
// kBelongs for a readable one whose named server still runs.
const char* const kInTheWay = "Unable to create shared memory ('File exists'): /dev/shm/";
const char* const kBelongs = "Unable to create shared memory ('File exists'): the channel belongs to process";
const char* const kVersionsDiffer = "Client/server versions do not match";
// The full length of a segment of this version; most cases use it, so only the header decides.
const bip::offset_t kSize = static_cast<bip::offset_t>(Segment::kSegmentSize);

class IpcSerialAdapterSegment : public ::testing::TestWithParam<SegmentCase> {};

// A segment made by someone else, left over or hostile: a client attaches only
// to a ready one of this version whose server runs, and says why not within
// its open time-out; a new server takes over only one whose server is
// provably gone. Nothing hangs, throws or crashes.
TEST_P(IpcSerialAdapterSegment, ClientAndNewServerJudgeAnExistingSegment) {
    const SegmentCase& c = GetParam();
    const std::string channel = uniqueChannel();
    makeSegment(channel, c.size, c.spoil);
    Adapter client = createAdapter(channel, false);
    // open must succeed exactly when no client error is expected, and startsWith with an empty
    // expected text holds for any text.
    EXPECT_EQ(client->open(), c.clientError.empty());
    EXPECT_TRUE(startsWith(errorText(*client), c.clientError)) << errorText(*client);
    // The client is closed before the server step, so it holds nothing the server would meet.
    client->close();
    // A client that attached removes the name, as
    // SegmentIsPrivateExclusiveAndGoneOnceTheClientAttached shows, so the server step runs only
    // where the segment is still there.
    if (segmentExists(channel)) {
        Adapter server = createAdapter(channel, true);
        EXPECT_EQ(server->open(), c.serverError.empty());
        EXPECT_TRUE(startsWith(errorText(*server), c.serverError)) << errorText(*server);
    }
    // Removes the segment by name whatever the case left behind.
    bip::shared_memory_object::remove(channel.c_str());
}

// Size and header decide each case. ServerGone names a reaped process with start time 1;
// ServerIdOfAnotherProcess names this running process with a start time one tick later. In both
// the named server counts as gone, so the client refuses and a new server takes the name over.
// ClaimedByAnotherClient names process 1 as client. In OursAndReady the client attaches, which
// removes the name, so no server is tried.
INSTANTIATE_TEST_SUITE_P(
    Segments, IpcSerialAdapterSegment,
    ::testing::Values(
        SegmentCase{"Empty", 0, nullptr,
                    "Unable to open shared memory (the segment is empty, and nobody set it up).", kInTheWay},
        SegmentCase{"ZeroFilled", kSize, nullptr,
                    "Unable to open shared memory (the segment was never marked ready).", kInTheWay},
        SegmentCase{"OlderVersionOfAnotherSize", 2048, nullptr,
                    "Client/server versions do not match: the segment holds 2048 bytes", kInTheWay},
        SegmentCase{"ReadyMarkThenGarbage", kSize,
                    [](IpcSegmentHeader_t& h) {
                        // Covers the whole header with a fill byte and then marks it ready, so the
                        // ready mark is the only valid field.
                        std::memset(static_cast<void*>(&h), 0xa5, sizeof h);
                        h.state = IpcSegmentHeader_t::kReady;
                    },
                    "Unable to open shared memory (the segment is not one of this plug-in).", kInTheWay},
        SegmentCase{"OtherVersion", kSize,
                    [](IpcSegmentHeader_t& h) {
                        // Everything matches except a version one higher.
                        oursThen(h, [](IpcSegmentHeader_t& o) { o.version = Segment::kVersion + 1; });
                    },
                    kVersionsDiffer, kInTheWay},
        SegmentCase{
            "OtherRingSize", kSize,
            [](IpcSegmentHeader_t& h) { oursThen(h, [](IpcSegmentHeader_t& o) { o.ringCapacity = 64; }); },
            "Unable to open shared memory (rings of 64 bytes", kBelongs},
        SegmentCase{"ServerGone", kSize, [](IpcSegmentHeader_t& h) { writeHeader(h, goneProcess(), 1); },
                    "Unable to open shared memory (its server, process ", ""},
        SegmentCase{"ServerIdOfAnotherProcess", kSize,
                    [](IpcSegmentHeader_t& h) { writeHeader(h, ::getpid(), ownStartTime() + 1); },
                    "Unable to open shared memory (its server, process ", ""},
        SegmentCase{
            "ClaimedByAnotherClient", kSize,
            [](IpcSegmentHeader_t& h) { oursThen(h, [](IpcSegmentHeader_t& o) { o.clientPid = 1; }); },
            "Unable to open shared memory (the channel has a client already, process 1).",
            "Unable to create shared memory ('File exists'): the channel belongs to process"},
        SegmentCase{"OursAndReady", kSize,
                    [](IpcSegmentHeader_t& h) { oursThen(h, [](IpcSegmentHeader_t&) {}); }, "", ""}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return info.param.name; });

// The parameter is true when the server closes.
class IpcSerialAdapterClose : public ::testing::TestWithParam<bool> {};

// Closing flushes: the peer gets every byte first, then one end of connection,
// whichever side closes.
TEST_P(IpcSerialAdapterClose, PeerGetsEverythingThenTheEnd) {
    Pair pair;
    ASSERT_TRUE(pair.open());
    SerialAdapter& closing = GetParam() ? *pair.server : *pair.client;
    SerialAdapter& staying = GetParam() ? *pair.client : *pair.server;
    const std::string data = pattern(3 * kRing, 4);
    Received received;
    // The reader starts before the sends, since three rings' worth of data only passes if it is
    // drained as it goes.
    std::thread reader([&] { received = receiveUntilEnd(staying); });
    // Sends of 30000 bytes; close follows right after the last send, and every byte must still
    // arrive before the end.
    EXPECT_TRUE(AdapterProbe::sendAll(closing, data, 30000));
    closing.close();
    reader.join();
    EXPECT_TRUE(received.data == data) << received.data.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(received.ended);
    std::vector<char> more;
    // After the end, nothing more comes and sends are refused.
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
    ASSERT_TRUE(AdapterProbe::waitForBuffered(*pair.client, 6));
    // data starts with 'x', so the expected "xabcde" shows that getReceived appends rather than
    // replaces.
    std::vector<char> data{'x'};
    EXPECT_TRUE(pair.client->getReceived(data, 100, 1000));
    EXPECT_EQ(std::string(data.begin(), data.end()), "xabcde");
    data.clear();
    // The second call reports the end: true with no bytes.
    EXPECT_TRUE(pair.client->getReceived(data, 100, 1000));
    EXPECT_TRUE(data.empty());
    // After the end was reported, a further call fails.
    EXPECT_FALSE(pair.client->getReceived(data, 100, 100));
}

TEST(IpcSerialAdapter, GetReceivedTakesWhatIsAskedAndNoMore) {
    std::vector<char> data;
    // An unopened adapter must refuse at once; its time-out is an hour, 3600000 ms, so a wait
    // would hang the test.
    EXPECT_FALSE(createAdapter(uniqueChannel(), false)->getReceived(data, 1, 3600000));
    Pair pair;
    ASSERT_TRUE(pair.open());
    ASSERT_TRUE(pair.client->send(bytes("0123456789")));
    // Ten bytes wait at the server for the probe to take in portions.
    AdapterProbe::expectTakesAtMostTheMaximumOldestFirst(*pair.server);
}

TEST(IpcSerialAdapter, ParametersAndPluginFunctions) {
    // The name is the channel as given; no segment is opened in this test.
    Adapter adapter = createAdapter("some-channel", false);
    EXPECT_EQ(adapter->getName(), "some-channel");
    EXPECT_TRUE(adapter->setParameter("is_server", "false"));
    // Some rates are accepted and 1000 is refused; connect_timeout_ms and setParameters are
    // refused.
    EXPECT_FALSE(adapter->setParameter("connect_timeout_ms", "100"));
    EXPECT_TRUE(adapter->setBaudRate(9600));
    EXPECT_TRUE(adapter->setBaudRate(230400));
    EXPECT_FALSE(adapter->setBaudRate(1000));
    EXPECT_FALSE(adapter->setParameters(9600, 8, 0, SerialAdapter::ParityNone));
    EXPECT_EQ(adapter->getErrorCode(), 0);
    EXPECT_EQ(adapter->getState(), 0);
    std::vector<char> sent;
    EXPECT_FALSE(adapter->getSent(sent, 1, 0));
    // The plug-in interface version this plug-in reports.
    EXPECT_EQ(getVersion(), 16);
    std::string name = "unchanged";
    // No channels are listed: both calls return 0 and leave name as it was.
    EXPECT_EQ(getFirstChannelName(name), 0);
    EXPECT_EQ(getNextChannelName(name), 0);
    EXPECT_EQ(name, "unchanged");
    // Never opened, so the send is refused.
    EXPECT_FALSE(adapter->send(bytes("closed")));
}

// Lists the dynamic symbols the library defines, using nm; if nm cannot be started the set is
// empty.
std::set<std::string> exportedSymbols(const std::string& library) {
    std::set<std::string> symbols;
    FILE* nm = ::popen(("nm -D --defined-only " + library).c_str(), "r");
    char line[512];
    while (nm && std::fgets(line, sizeof line, nm)) {
        std::string text(line);
        const std::size_t last = text.find_last_of(' ');
        // Takes the text after the last space, without the newline: in "0000000000001040 T foo\n"
        // the last space is at 18 and the last non-newline at 21, giving 21 - 18 = 3 characters,
        // "foo".
        symbols.insert(text.substr(last + 1, text.find_last_not_of('\n') - last));
    }
    if (nm) {
        ::pclose(nm);
    }
    return symbols;
}

TEST(IpcSerialAdapter, OnlyThePluginFunctionsAreExported) {
    // Exactly these six names, with nothing else leaking from the library.
    EXPECT_EQ(exportedSymbols(VUK_IPC_PLUGIN_PATH),
              (std::set<std::string>{"createSerialAdapterInstance", "getFirstChannelName",
                                     "getNextChannelName", "setLogger", "getVersion", "VukDllLog"}));
}

// The far end in a process of its own, echoing what it receives.
class Peer {
public:
    // mOut is declared before mChild, so the pipe exists when the child starts with its standard
    // output redirected into it; role and channel go to the peer as its arguments.
    Peer(const std::string& role, const std::string& channel)
        : mChild(VUK_IPC_PEER_PATH, role, channel, bp::std_out > mOut) {}
    // A peer still running when the test ends is terminated, so none outlives its case.
    ~Peer() {
        if (mChild.running()) {
            mChild.terminate();
        }
    }

    // Blocks until the peer prints a line; the tests expect "ready" once it has opened its end.
    std::string firstLine() {
        std::string line;
        std::getline(mOut, line);
        return line;
    }
    void signal(int number) { ::kill(mChild.id(), number); }
    // True if the child ended within the limit.
    bool endsWithin(std::chrono::seconds limit) { return mChild.wait_for(limit); }
    int exitCode() const { return mChild.exit_code(); }

private:
    bp::ipstream mOut;
    bp::child mChild;
};

// The server opens first so the peer client can attach; the peer echoes, so all 100000 bytes sent
// in pieces of 700 must come back unchanged, and closing the server must let the peer exit with
// code 0.
TEST(IpcSerialAdapterProcesses, DataMakesTheRoundTripThroughAnotherProcess) {
    const std::string channel = uniqueChannel();
    Adapter server = createAdapter(channel, true);
    ASSERT_TRUE(server->open());
    Peer peer("client", channel);
    ASSERT_EQ(peer.firstLine(), "ready");
    const std::string data = pattern(100000, 6);
    std::string echoed;
    std::thread reader([&] { echoed = AdapterProbe::receiveExactly(*server, data.size()); });
    EXPECT_TRUE(AdapterProbe::sendAll(*server, data, 700));
    reader.join();
    EXPECT_TRUE(echoed == data) << echoed.size() << " of " << data.size() << " bytes";
    server->close();
    ASSERT_TRUE(peer.endsWithin(std::chrono::seconds(10)));
    EXPECT_EQ(peer.exitCode(), 0);
}

class IpcSerialAdapterKilledPeer : public ::testing::TestWithParam<bool> {};

// Whichever side is killed, the other one learns at once, from its process.
TEST_P(IpcSerialAdapterKilledPeer, TheOtherSideSeesItGo) {
    const bool peerIsServer = GetParam();
    const std::string channel = uniqueChannel();
    // The adapter takes the role the peer does not. A server adapter opens before the peer starts;
    // a client adapter opens only after the peer server reports ready.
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
    // The peer echoes, so the same four bytes return.
    EXPECT_EQ(AdapterProbe::receiveExactly(*adapter, 4), "ping");
    // SIGKILL gives the peer no chance to close; the end must still reach the adapter.
    peer.signal(SIGKILL);
    EXPECT_TRUE(receiveUntilEnd(*adapter).ended);
}

INSTANTIATE_TEST_SUITE_P(Roles, IpcSerialAdapterKilledPeer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Server" : "Client";
                         });

class IpcSerialAdapterPausedPeer : public ::testing::TestWithParam<bool> {};

// A stopped process is alive: however long the pause, the link holds, and
// what was sent meanwhile comes through once it runs again.
TEST_P(IpcSerialAdapterPausedPeer, TheLinkHoldsThroughThePause) {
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
    // SIGSTOP halts the peer without ending it.
    peer.signal(SIGSTOP);
    // Twelve bytes fit in the ring while nobody reads them.
    ASSERT_TRUE(adapter->send(bytes("while paused")));
    // Longer than a silence any liveness time-out would tolerate.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Nothing is echoed while the peer is stopped.
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0);
    peer.signal(SIGCONT);
    // Once it runs again, the bytes sent during the pause come back.
    EXPECT_EQ(AdapterProbe::receiveExactly(*adapter, 12), "while paused");
    ASSERT_TRUE(adapter->send(bytes("after")));
    EXPECT_EQ(AdapterProbe::receiveExactly(*adapter, 5), "after");
}

INSTANTIATE_TEST_SUITE_P(Roles, IpcSerialAdapterPausedPeer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Server" : "Client";
                         });

}  // namespace
