/*
 * Drives GdbServerSim through RawGdbClient at the level of raw bytes. Each test sets
 * GdbSimOptions, connects, and checks the exact frames, acks and recorded packets for plain
 * commands, chunked object reads, checksum and ack handling, run-length replies, QEMU-like
 * options, injected faults and connection limits. The last tests start the standalone simulator
 * program with boost::process, read the port it prints on its first line, and check how it serves
 * and exits on SIGTERM or when standard input closes.
 */
#include <gtest/gtest.h>

#include <boost/process.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vuk/testing/common/TemporaryDirectory.h"
#include "vuk/testing/gdbclient/RawGdbClient.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

using namespace std::chrono_literals;
typedef std::vector<std::uint8_t> Bytes;

// One exchange in acknowledgement mode: the packet is acknowledged with "+",
// then the reply frame follows (none when reply is null).
struct Exchange {
    std::string request;
    const char* reply;
};

// The expected frame comes from RawGdbClient::frame, which neither escapes nor run-length encodes,
// so replies checked here must need neither; the final "+" acknowledges the reply as a client
// would.
void exchange(RawGdbClient& client, const Exchange& step) {
    SCOPED_TRACE(step.request);
    client.writePacket(step.request);
    EXPECT_EQ(client.read(1), "+");
    if (step.reply) {
        EXPECT_EQ(client.readFrame(), RawGdbClient::frame(step.reply));
        client.write("+");
    }
}

TEST(GdbServerSim, ServesMemoryRegistersAndFlash) {
    GdbServerSim sim;
    RawGdbClient client(sim.start());
    // The X step sends "}\x03", the escaped form of "#" (0x03 ^ 0x20 = 0x23), so 0x23 0x7f are
    // stored and read back as "237f". The two flash writes combine as 0xf0 & 0x3c = 0x30 and 0x0f
    // & 0xff = 0x0f, giving "300f". "M...abc" fails because an odd number of hex digits cannot
    // form bytes.
    const std::vector<Exchange> steps = {
        {"qSupported", "PacketSize=1000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+"},
        {"m20000000,4", "00000000"},
        {"M20000000,2:abcd", "OK"},
        {"m20000000,3", "abcd00"},
        {std::string("X20000004,2:") + "}\x03" + "\x7f", "OK"},
        {"m20000004,2", "237f"},
        {"M20000000,2:abc", "E01"},
        {"m10000000,4", "E01"},
        {"m2000fffe,4", "E01"},
        {"p0d", "00000000"},
        {"P0d=00100020", "OK"},
        {"p0d", "00100020"},
        {"P0f=0010", "E01"},
        {"p11", "E01"},
        {"m0,2", "ffff"},
        {std::string("vFlashWrite:0:") + "\xf0\x0f", "OK"},
        {"m0,2", "f00f"},
        {std::string("vFlashWrite:0:") + "\x3c\xff", "OK"},  // programming only clears bits
        {"m0,2", "300f"},
        {"vFlashErase:00000000,00000001", "OK"},  // erases the whole block
        {"m0,2", "ffff"},
        {"vFlashErase:20000000,00000100", "E01"},  // RAM is not flash
        {"vFlashDone", "OK"},
        {"R", nullptr},
        {"?", "S05"},
        {"s", "S05"},
        {"qXfer:features:read:nosuch.xml:0,10", "E00"},
        {"vMustReplyEmpty", ""},
        // CRC-32/MPEG-2 (GDB's) of "123456789", a published check value.
        {"M20000010,9:313233343536373839", "OK"},
        {"qCRC:20000010,9", "C0376e6e7"},
        {"qCRC:10000000,4", "E01"},
    };
    for (const Exchange& step : steps) {
        exchange(client, step);
    }
    // Every step is recorded once, the acknowledged-only "R" included; entry 4 shows the record
    // holds the decoded payload.
    EXPECT_EQ(sim.packets().size(), steps.size());
    EXPECT_EQ(sim.packets()[4], std::string("X20000004,2:#\x7f"));
    // The erase above leaves flash reading as erased bytes, 0xFF.
    Bytes flash;
    ASSERT_TRUE(sim.target().read(0, 4, flash));
    EXPECT_EQ(flash, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(GdbServerSim, ReadsObjectsInChunksAndGeneratesTheMemoryMap) {
    GdbSimOptions options;
    options.regions = {{GdbSimRegion::Flash, 0x8000, 0x4000, 0x400},
                       {GdbSimRegion::Ram, 0x20000000, 0x800, 0}};
    GdbServerSim sim(options);
    RawGdbClient client(sim.start());
    std::string map = sim.target().memoryMapXml();
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x8000\" length=\"0x4000\">"), std::string::npos);
    EXPECT_NE(map.find("<property name=\"blocksize\">0x400</property>"), std::string::npos);
    EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x800\"/>"), std::string::npos);
    // Offset 0, length 0x10 asks for 16 characters; more of the map remains, so the reply starts
    // with "m".
    exchange(client, {"qXfer:memory-map:read::0,10", ("m" + map.substr(0, 16)).c_str()});
    // std::to_string gives decimal digits, which the server reads as hex, so the length only has
    // to cover the rest of the map; the last part is marked "l".
    exchange(client,
             {"qXfer:memory-map:read::10," + std::to_string(map.size()), ("l" + map.substr(16)).c_str()});
}

TEST(GdbServerSim, AnswersABadChecksumWithNackAndRetransmitsOnNack) {
    GdbSimOptions options;
    // The first frame the server sends is damaged; the bare "-" answering the bad qSupported is
    // not a frame and takes no reply number.
    options.badChecksumReply = 1;
    GdbServerSim sim(options);
    RawGdbClient client(sim.start());
    // "00" is not qSupported's checksum, so the packet is nacked and not recorded.
    client.write("$qSupported#00");
    EXPECT_EQ(client.read(1), "-");
    // The server ignores the "+"; substr(6) keeps only the two checksum digits of "$m0,1#xx".
    client.write("+$m0,1#" + RawGdbClient::frame("m0,1").substr(6));
    EXPECT_EQ(client.read(1), "+");
    EXPECT_EQ(client.readFrame(), "$ff#cd");  // wrong on purpose: ff sums to 0xcc
    client.write("-");
    // The nack brings back the last frame, which was kept undamaged.
    EXPECT_EQ(client.readFrame(), "$ff#cc");
    EXPECT_EQ(sim.packets(), std::vector<std::string>{"m0,1"});
    // The raw log keeps every byte of the connection, including the bad frame, the ack and the
    // nack.
    EXPECT_EQ(sim.rawReceived(0), "$qSupported#00+$m0,1#" + RawGdbClient::frame("m0,1").substr(6) + "-");
}

TEST(GdbServerSim, NoAckModeStopsAcknowledgementsBothWays) {
    GdbServerSim sim;
    RawGdbClient client(sim.start());
    exchange(client, {"QStartNoAckMode", "OK"});
    client.write("$m0,1#00");  // checksums are no longer checked
    // In no-ack mode no "+" comes before the reply.
    EXPECT_EQ(client.readFrame(), "$ff#cc");
}

TEST(GdbServerSim, EncodesRunsAndSendsConsoleOutputFirst) {
    GdbSimOptions options;
    options.runLengthReplies = true;
    options.consoleOutput = "Hi\n";
    GdbServerSim sim(options);
    RawGdbClient client(sim.start());
    client.writePacket("m20000000,8");
    EXPECT_EQ(client.read(1), "+");
    // The console frame comes first: "Hi\n" is 0x48 0x69 0x0a.
    EXPECT_EQ(client.readFrame(), RawGdbClient::frame("O48690a"));
    // The count byte "," is 44, which is 15 + 29.
    EXPECT_EQ(client.readFrame(), RawGdbClient::frame("0*,"));  // 16 zeros: "0" and 15 repeats
}

TEST(GdbServerSim, QemuLikeDepartures) {
    GdbServerSim sim(GdbSimOptions::qemuLike());
    RawGdbClient client(sim.start());
    // Empty replies mark what the QEMU-like options leave unsupported: no-ack mode, the memory
    // map, X writes and flash commands. Reset gets an empty reply instead of none, and "M" into
    // address 0 is accepted and read back.
    for (const Exchange& step : std::vector<Exchange>{{"qSupported", "PacketSize=1000;qXfer:features:read+"},
                                                      {"QStartNoAckMode", ""},
                                                      {"R", ""},
                                                      {"qXfer:memory-map:read::0,800", ""},
                                                      {"X20000000,1:a", ""},
                                                      {"vFlashErase:0,4000", ""},
                                                      {"M20000000,1:61", "OK"},
                                                      {"M0,1:61", "OK"},
                                                      {"m0,1", "61"}}) {
        exchange(client, step);
    }
}

TEST(GdbServerSim, PrefixFaults) {
    GdbSimOptions options;
    options.faults = {{"qRcmd", GdbSimFault::NoReply},
                      {"vFlashDone", GdbSimFault::ErrorReply},
                      {"P", GdbSimFault::Nack},
                      {"X", GdbSimFault::EmptyReply},
                      {"qC", GdbSimFault::FixedReply, "QC1"},
                      {"m0,", GdbSimFault::Garbled, "$*x#00"}};
    GdbServerSim sim(options);
    RawGdbClient client(sim.start());
    // NoReply skips serving, so the remote command sends no console echo and only the ack arrives.
    exchange(client, {"qRcmd,6869", nullptr});
    exchange(client, {"vFlashDone", "E01"});
    exchange(client, {"X20000000,1:a", ""});
    // Nack refuses on receipt: "-" takes the place of "+", and no reply follows.
    client.writePacket("P0d=00000000");
    EXPECT_EQ(client.read(1), "-");
    // The prefix "m0," does not match "m20000000,1", which is served normally.
    exchange(client, {"m20000000,1", "00"});
    exchange(client, {"qC", "QC1"});
    client.writePacket("m0,1");
    EXPECT_EQ(client.read(1), "+");
    // Garbled sends its text in place of the reply; the nack then brings the real frame.
    EXPECT_EQ(client.read(6), "$*x#00");
    client.write("-");
    EXPECT_EQ(client.readFrame(), RawGdbClient::frame("ff"));
}

TEST(GdbServerSim, ClosesAfterNPacketsAndStopsListening) {
    GdbSimOptions options;
    // The second packet received closes everything before it is acknowledged.
    options.closeAfterPackets = 2;
    GdbServerSim sim(options);
    unsigned short port = sim.start();
    RawGdbClient client(port);
    exchange(client,
             {"qSupported", "PacketSize=1000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+"});
    client.writePacket("m0,4");
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(sim.waitForDisconnects(1, 10s));
    EXPECT_EQ(sim.packets().size(), 2u);
    // The listener is closed too, so a new connection is refused and the client constructor
    // throws.
    EXPECT_THROW(RawGdbClient{port}, boost::system::system_error);
}

TEST(GdbServerSim, ContinueSendsTheStopReplyLaterAndRemoteCommandsEcho) {
    GdbSimOptions options;
    options.stopReplyDelayMs = 20;
    GdbServerSim sim(options);
    RawGdbClient client(sim.start());
    // The "S05" comes from the stop timer 20 ms after the "+".
    exchange(client, {"c", "S05"});
    client.writePacket("qRcmd,7265736574");  // "reset"
    EXPECT_EQ(client.read(1), "+");
    // The command is echoed as console output, in hex with a newline, before the OK.
    EXPECT_EQ(client.readFrame(), RawGdbClient::frame("O72657365740a"));
    EXPECT_EQ(client.readFrame(), RawGdbClient::frame("OK"));
}

TEST(GdbServerSim, ServesParallelConnections) {
    GdbServerSim sim;
    unsigned short port = sim.start();
    RawGdbClient first(port);
    RawGdbClient second(port);
    exchange(first, {"M20000000,1:5a", "OK"});
    // Both connections share one target, so the first one's write is visible to the second.
    exchange(second, {"m20000000,1", "5a"});
    ASSERT_TRUE(sim.waitForPackets(2, 10s));
    EXPECT_EQ(sim.connectionCount(), 2u);
}

namespace bp = boost::process;

// Serves three requests on the port the program printed, then ends it with SIGTERM.
template <typename Input>
void serveThenTerminate(const std::string& record, Input input) {
    bp::ipstream out;
    bp::child child(VUK_GDBSERVER_SIM_PATH, "--qemu", "--fixed-reply", "qC=QC7", "--packets-file", record,
                    bp::std_out > out, input);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    {
        // The client has its own scope so its connection is closed before the signal.
        RawGdbClient client(static_cast<unsigned short>(std::stoi(line)));
        // Under --qemu a reset gets an empty reply, as in QemuLikeDepartures.
        exchange(client, {"R", ""});
        exchange(client, {"m0,1", "ff"});
        exchange(client, {"qC", "QC7"});
    }
    ::kill(child.id(), SIGTERM);
    child.wait();
    EXPECT_EQ(child.exit_code(), 0);
    std::ifstream file(record);
    std::string packets((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The record holds one decoded payload per line, in order of receipt.
    EXPECT_EQ(packets, "R\nm0,1\nqC\n");
}

// The program prints its port, serves, and on SIGTERM writes the packet record and exits 0.
TEST(GdbServerSimProgram, ServesUntilTerminated) {
    TemporaryDirectory directory;
    // in stays open for the whole test, so standard input does not close while the program serves;
    // ExitsWhenStandardInputCloses shows that a close would end it.
    bp::opstream in;
    serveThenTerminate(directory.file("packets.txt"), bp::std_in < in);
}

// As started in the background by a script: standard input is /dev/null.
TEST(GdbServerSimProgram, ServesWithStandardInputFromDevNull) {
    TemporaryDirectory directory;
    // Reading /dev/null gives end of file at once; the program must still serve and then exit 0 on
    // SIGTERM.
    serveThenTerminate(directory.file("packets.txt"), bp::std_in < bp::null);
}

TEST(GdbServerSimProgram, ExitsWhenStandardInputCloses) {
    bp::ipstream out;
    bp::opstream in;
    // No client connects, so --close-after never triggers; closing the pipe's write end is what
    // ends the program.
    bp::child child(VUK_GDBSERVER_SIM_PATH, "--close-after", "3", bp::std_out > out, bp::std_in < in);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_GT(std::stoi(line), 0);
    in.pipe().close();
    child.wait();
    EXPECT_EQ(child.exit_code(), 0);
}

}  // namespace
