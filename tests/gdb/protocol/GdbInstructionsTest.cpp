/*
 * Tests GdbInstructions, the request layer, against the simulated GDB server of GdbTestStack. Each
 * Session starts the simulator, wraps the stack's packet adapter in a recorder and builds
 * GdbInstructions on it, so a test sees both the units put and the packets the simulator received.
 * Fault options make the simulator answer chosen packets with fixed replies, and tables check how
 * each reply is judged. The outcomes are success, refusal with error 0, "unsupported" for an empty
 * reply, or EPROTO for a reply that cannot answer the request. Other tests check packet encoding,
 * chunked object reads, no-ack mode, run control, cancellation, and that no operation hangs once
 * the server disconnects.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/GdbInstructions.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"
#include "vuk/testing/gdbstack/GdbTestStack.h"

namespace {

using namespace std::chrono_literals;
typedef std::vector<std::uint8_t> Bytes;

// Forwards to the real packet adapter and notes the kind of every unit put,
// so that units which never reach the wire can be checked.
class RecordingPacketAdapter : public PacketAdapter {
public:
    explicit RecordingPacketAdapter(boost::shared_ptr<PacketAdapter> inner) : mInner(std::move(inner)) {}

    void cancel() override { mInner->cancel(); }
    bool isCanceled() override { return mInner->isCanceled(); }
    void asyncPutRequest(const PacketDataUnitPtr& request, Handler handler) override {
        // The type is recorded before forwarding, so units that never reach the wire are still
        // seen.
        mTypes.push_back(request->getType());
        mInner->asyncPutRequest(request, handler);
    }
    void asyncGetIndication(unsigned timeoutMs, Handler handler) override {
        mInner->asyncGetIndication(timeoutMs, handler);
    }
    void getErrorCounters(int* first, int* second) override { mInner->getErrorCounters(first, second); }
    boost::asio::io_context& getIoContext() override { return mInner->getIoContext(); }
    int getMaxPacketSize() override { return mInner->getMaxPacketSize(); }
    std::string getAdapterName() override { return mInner->getAdapterName(); }
    bool isFullDuplex() override { return mInner->isFullDuplex(); }
    void setLogHandler(LogHandler handler, int level) override { mInner->setLogHandler(handler, level); }

    // Written by the test thread only (puts are issued there).
    std::vector<PacketDataUnitType> mTypes;

private:
    boost::shared_ptr<PacketAdapter> mInner;
};

// Members are initialised in declaration order, and each one needs the one before. The simulator
// is started and its result builds the stack. The recorder wraps the stack's adapter, and
// GdbInstructions uses the recorder.
struct Session {
    explicit Session(GdbSimOptions options = GdbSimOptions())
        : sim(options),
          stack(sim.start()),
          recorder(new RecordingPacketAdapter(stack.adapter())),
          gdb(recorder) {}

    // An empty string when the simulator has received no packet.
    std::string lastPacket() const {
        std::vector<std::string> packets = sim.packets();
        return packets.empty() ? std::string() : packets.back();
    }

    GdbServerSim sim;
    GdbTestStack stack;
    boost::shared_ptr<RecordingPacketAdapter> recorder;
    GdbInstructions gdb;
};

// The simulator answers packets matching prefix with the given reply instead of its own.
GdbSimOptions withReply(const std::string& prefix, const std::string& reply) {
    GdbSimOptions options;
    options.faults = {{prefix, GdbSimFault::FixedReply, reply}};
    return options;
}

// A reply that cannot answer the request (not hexadecimal, the wrong length,
// an "OK") is a protocol error, not just a failed request.
const int kProtocolError = EPROTO;

struct ReadMemoryCase {
    std::string reply;
    bool ok;
    Bytes data;
    // Expected getLastFailure value: 0 for success or a plain refusal, EPROTO for a reply that
    // cannot belong.
    int error;
};

class GdbInstructionsReadMemory : public ::testing::TestWithParam<ReadMemoryCase> {};

TEST_P(GdbInstructionsReadMemory, JudgesTheReply) {
    Session session(withReply("m", GetParam().reply));
    // Pre-filled so the test could see whether data was replaced. It is compared only when the
    // read succeeds.
    Bytes data{0x55};
    EXPECT_EQ(session.gdb.readMemory(0x1000, 4, data), GetParam().ok);
    // Address and length go out as 8 hex digits each.
    EXPECT_EQ(session.lastPacket(), "m00001000,00000004");
    EXPECT_EQ(session.gdb.getLastFailure().value(), GetParam().error)
        << session.gdb.getLastFailure().message();
    if (GetParam().ok) {
        EXPECT_EQ(data, GetParam().data);
    }
}

// Hex is accepted in either case. Seven digits (half a byte), five bytes for four, non-hex text
// and "OK" are protocol errors. "E01", "E0A" and an empty reply fail with error 0.
INSTANTIATE_TEST_SUITE_P(Replies, GdbInstructionsReadMemory,
                         ::testing::Values(ReadMemoryCase{"0a0b0c0d", true, {0x0A, 0x0B, 0x0C, 0x0D}, 0},
                                           ReadMemoryCase{"0A0B0C0D", true, {0x0A, 0x0B, 0x0C, 0x0D}, 0},
                                           ReadMemoryCase{"0a0b0c0", false, {}, kProtocolError},
                                           ReadMemoryCase{"E01", false, {}, 0},
                                           ReadMemoryCase{"E0A", false, {}, 0},
                                           ReadMemoryCase{"", false, {}, 0},
                                           ReadMemoryCase{"0a0b0c0d0e", false, {}, kProtocolError},
                                           ReadMemoryCase{"zzzzzzzz", false, {}, kProtocolError},
                                           ReadMemoryCase{"OK", false, {}, kProtocolError}));

struct OkReplyCase {
    std::string name;
    std::function<bool(GdbInstructions&)> request;
    std::string prefix;
    std::string reply;
    bool ok;
    bool unsupported;
    int error;
};

class GdbInstructionsOkReply : public ::testing::TestWithParam<OkReplyCase> {};

// Only an empty reply means "not supported" (the caller may fall back to
// another request); an error reply is a refusal; anything else cannot belong.
TEST_P(GdbInstructionsOkReply, TellsEmptyFromErrorFromForeignReplies) {
    const OkReplyCase& c = GetParam();
    Session session(withReply(c.prefix, c.reply));
    // The request's result, wasUnsupported and the failure code are checked together for each
    // reply.
    EXPECT_EQ(c.request(session.gdb), c.ok);
    EXPECT_EQ(session.gdb.wasUnsupported(), c.unsupported);
    EXPECT_EQ(session.gdb.getLastFailure().value(), c.error) << session.gdb.getLastFailure().message();
}

// A binary "X" write of two bytes.
bool rawWrite(GdbInstructions& gdb) { return gdb.writeMemoryX(0x20000000, Bytes{1, 2}); }
// 1000 is passed as flashDone's timeout.
bool flashDone(GdbInstructions& gdb) { return gdb.flashDone(1000); }

// "XEmpty" is the only case that marks the request unsupported. Hex data, a valid reply to other
// requests, is foreign here and so a protocol error.
INSTANTIATE_TEST_SUITE_P(
    Replies, GdbInstructionsOkReply,
    ::testing::Values(OkReplyCase{"XOk", rawWrite, "X", "OK", true, false, 0},
                      OkReplyCase{"XEmpty", rawWrite, "X", "", false, true, 0},
                      OkReplyCase{"XError", rawWrite, "X", "E01", false, false, 0},
                      OkReplyCase{"XHex", rawWrite, "X", "1234", false, false, kProtocolError},
                      OkReplyCase{"DoneOk", flashDone, "vFlashDone", "OK", true, false, 0},
                      OkReplyCase{"DoneError", flashDone, "vFlashDone", "E02", false, false, 0},
                      OkReplyCase{"DoneHex", flashDone, "vFlashDone", "0011", false, false, kProtocolError}),
    [](const ::testing::TestParamInfo<OkReplyCase>& info) { return info.param.name; });

TEST(GdbInstructions, ObjectsPastTheCapFail) {
    GdbSimOptions options;
    // One byte past the cap.
    options.targetXml = std::string(GdbInstructions::kMaxObjectSize + 1, 'x');
    Session session(options);
    std::string content;
    EXPECT_FALSE(session.gdb.readObject("features", "target.xml", content));
    EXPECT_EQ(session.gdb.getLastFailure().value(), EFBIG);
    // Whatever was read stays within the cap.
    EXPECT_LE(content.size(), GdbInstructions::kMaxObjectSize);
}

TEST(GdbInstructions, WritesMemoryAndRegistersAgainstTheTarget) {
    Session session;
    ASSERT_TRUE(session.gdb.getSupported());
    EXPECT_TRUE(session.gdb.writeRegister(13, Bytes{0x00, 0x10, 0x00, 0x20}));
    // Register 13 is 0x0d; the value goes out as the given bytes in hex.
    EXPECT_EQ(session.lastPacket(), "P0d=00100020");
    Bytes value;
    ASSERT_TRUE(session.gdb.readRegister(13, value));
    EXPECT_EQ(session.lastPacket(), "p0d");
    EXPECT_EQ(value, (Bytes{0x00, 0x10, 0x00, 0x20}));
    EXPECT_FALSE(session.gdb.readRegister(0x40, value));  // E01

    EXPECT_TRUE(session.gdb.writeMemory(0x20000000, Bytes{0xDE, 0xAD}));
    EXPECT_EQ(session.lastPacket(), "M20000000,00000002:dead");
    // The bytes 0x7D '}', 0x23 '#', 0x24 '$' and 0x2A '*' are special in the packet framing,
    // followed by a NUL.
    Bytes raw{0x7D, 0x23, 0x24, 0x2A, 0x00};
    EXPECT_TRUE(session.gdb.writeMemoryX(0x20000010, raw));
    // The simulator records the payload after unescaping: 19 header characters plus the 5 raw
    // bytes make 24.
    EXPECT_EQ(session.lastPacket(), std::string("X20000010,00000005:}#$*\0", 24));
    Bytes data;
    ASSERT_TRUE(session.gdb.readMemory(0x20000010, 5, data));
    // Reading back returns the same raw bytes, so they reached the target's memory intact.
    EXPECT_EQ(data, raw);
    EXPECT_FALSE(session.gdb.writeMemory(0x10000000, Bytes{1}));  // unmapped: E01
}

TEST(GdbInstructions, ProgramsFlashWithTimeOuts) {
    GdbSimOptions options;
    options.regions = {{GdbSimRegion::Flash, 0x8000, 0x8000, 0x4000}};
    Session session(options);
    EXPECT_TRUE(session.gdb.flashErase(0x8000, 0x4000, 5000));
    EXPECT_EQ(session.lastPacket(), "vFlashErase:00008000,00004000");
    Bytes chunk{0x00, 0x7D, 0x23, 0xF0};
    EXPECT_TRUE(session.gdb.flashWrite(0x8000, chunk, 5000));
    // Flash data goes out binary like "X": 21 header characters plus 4 bytes make 25.
    EXPECT_EQ(session.lastPacket(), std::string("vFlashWrite:00008000:\0}#\xf0", 25));
    EXPECT_TRUE(session.gdb.flashDone(10000));
    EXPECT_EQ(session.lastPacket(), "vFlashDone");
    Bytes flash;
    ASSERT_TRUE(session.sim.target().read(0x8000, 5, flash));
    // The fifth byte was erased but never written, so it reads 0xFF.
    EXPECT_EQ(flash, (Bytes{0x00, 0x7D, 0x23, 0xF0, 0xFF}));
    EXPECT_FALSE(session.gdb.flashErase(0x0, 0x4000, 5000));  // not flash: E01
}

TEST(GdbInstructions, ReadsObjectsInChunks) {
    GdbSimOptions options;
    // "m" plus data means more is to come, so the next request starts at offset 2, after the two
    // bytes received. "l" marks the last part.
    options.faults = {{"qXfer:features:read:target.xml:00000000,00000800", GdbSimFault::FixedReply, "mAB"},
                      {"qXfer:features:read:target.xml:00000002,00000800", GdbSimFault::FixedReply, "lCD"},
                      {"qXfer:features:read:loop.xml:", GdbSimFault::FixedReply, "m"},
                      {"qXfer:features:read:error.xml:", GdbSimFault::FixedReply, "E00"}};
    Session session(options);
    std::string content;
    EXPECT_TRUE(session.gdb.readObject("features", "target.xml", content));
    EXPECT_EQ(content, "ABCD");
    EXPECT_EQ(session.sim.packets(),
              (std::vector<std::string>{"qXfer:features:read:target.xml:00000000,00000800",
                                        "qXfer:features:read:target.xml:00000002,00000800"}));
    // A "m" reply with no data makes the read fail.
    EXPECT_FALSE(session.gdb.readObject("features", "loop.xml", content));  // "m" without data
    EXPECT_FALSE(session.gdb.readObject("features", "error.xml", content));
    // A failed read leaves the content empty.
    EXPECT_TRUE(content.empty());
}

TEST(GdbInstructions, ReadsTheGeneratedMemoryMapOverSeveralChunks) {
    GdbSimOptions options;
    // Forty RAM regions make the generated map longer than one 0x800-byte request, so several
    // requests are needed.
    for (std::uint32_t i = 0; i < 40; ++i) {
        options.regions.push_back({GdbSimRegion::Ram, 0x30000000 + i * 0x1000, 0x100, 0});
    }
    Session session(options);
    std::string map;
    ASSERT_TRUE(session.gdb.readObject("memory-map", "", map));
    EXPECT_GT(map.size(), 2048u);
    EXPECT_EQ(map, session.sim.target().memoryMapXml());
    // The memory-map object has an empty annex; the first request asks for offset 0, length 0x800.
    EXPECT_EQ(session.sim.packets().front(), "qXfer:memory-map:read::00000000,00000800");
}

TEST(GdbInstructions, EmptyQSupportedReplyFails) {
    Session session(withReply("qSupported", ""));
    EXPECT_FALSE(session.gdb.getSupported());
}

struct NoAckCase {
    std::string reply;
    bool accepted;
};

class GdbInstructionsNoAck : public ::testing::TestWithParam<NoAckCase> {};

TEST_P(GdbInstructionsNoAck, SwitchesTheAdapterOnlyOnOk) {
    Session session(withReply("QStartNoAckMode", GetParam().reply));
    std::string reply;
    EXPECT_EQ(session.gdb.startNoAckMode(reply), GetParam().accepted);
    // The reply is handed back whether or not it was accepted.
    EXPECT_EQ(reply, GetParam().reply);
    std::vector<PacketDataUnitType> expected{PacketDataUnitType::Request};
    // Only an accepted "OK" puts a parameter change to the adapter after the request.
    if (GetParam().accepted) {
        expected.push_back(PacketDataUnitType::ChangeParameterRequest);
    }
    EXPECT_EQ(session.recorder->mTypes, expected);
}

INSTANTIATE_TEST_SUITE_P(Replies, GdbInstructionsNoAck,
                         ::testing::Values(NoAckCase{"OK", true}, NoAckCase{"", false},
                                           NoAckCase{"E01", false}));

TEST(GdbInstructions, NoAckSessionWithTheSimulator) {
    Session session;
    std::string reply;
    ASSERT_TRUE(session.gdb.startNoAckMode(reply));
    Bytes data;
    ASSERT_TRUE(session.gdb.readMemory(0, 2, data));
    // "+" for the "OK", then no acknowledgements at all.
    std::string expected = "+$QStartNoAckMode#b0+$m00000000,00000002#9b";
    // Waits up to 10 s until that many raw bytes have arrived before comparing.
    ASSERT_TRUE(session.sim.waitForRaw(0, expected.size(), 10s));
    EXPECT_EQ(session.sim.rawReceived(), expected);
}

TEST(GdbInstructions, StepContinueRestartAndRemoteCommands) {
    GdbSimOptions options;
    // A 10 ms stop-reply delay, so step and continue get their stop replies.
    options.stopReplyDelayMs = 10;
    Session session(options);
    EXPECT_TRUE(session.gdb.restart());
    EXPECT_TRUE(session.gdb.step());
    EXPECT_TRUE(session.gdb.blockingContinue(10000));
    std::string output;
    std::string console;
    // Console output packets sent during the command collect here.
    session.stack.adapter()->setConsoleHandler([&console](const std::string& text) { console += text; });
    EXPECT_TRUE(session.gdb.remoteCommand("reset", output, 5000));
    EXPECT_EQ(console, "reset\n");
    // The command goes out as the hex of its ASCII text.
    EXPECT_EQ(session.lastPacket(), "qRcmd,7265736574");
    EXPECT_EQ(output, "");  // the output came as console packets
    // Restart, step, continue and the remote command each sent exactly one packet.
    EXPECT_EQ(session.sim.packets(), (std::vector<std::string>{"R", "s", "c", "qRcmd,7265736574"}));
}

TEST(GdbInstructions, RemoteCommandOutputInTheReply) {
    // Hex output in the reply itself is decoded and appended to output.
    Session session(withReply("qRcmd", "6f6b0a7x"));
    // Output is appended: the ">" already there is kept.
    std::string output = ">";
    EXPECT_TRUE(session.gdb.remoteCommand("help", output, 5000));
    EXPECT_EQ(output, std::string(">ok\n\0", 5));  // a pair that is not hexadecimal gives 0
}

TEST(GdbInstructions, ContinueWithoutStopReplyTimesOut) {
    Session session;
    // The default simulator never sends a stop reply, so continue gives up after 100 ms.
    EXPECT_FALSE(session.gdb.blockingContinue(100));
    Bytes data;
    // The session is still usable after the time-out.
    EXPECT_TRUE(session.gdb.readMemory(0, 1, data));
}

TEST(GdbInstructions, AsyncContinueReportsTheStopReply) {
    GdbSimOptions options;
    options.stopReplyDelayMs = 20;
    Session session(options);
    std::promise<bool> stopped;
    EXPECT_TRUE(session.gdb.asyncContinue(0, [&](bool ok) { stopped.set_value(ok); }));
    std::future<bool> result = stopped.get_future();
    // A bounded wait, so a handler that is never called fails the test instead of hanging it.
    ASSERT_EQ(result.wait_for(GdbTestStack::kHangLimit), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(GdbInstructions, AsyncContinueEndsFalseWhenCancelled) {
    Session session;
    std::promise<bool> stopped;
    EXPECT_TRUE(session.gdb.asyncContinue(0, [&](bool ok) { stopped.set_value(ok); }));
    // Cancelling completes the pending continue with false.
    session.gdb.cancel();
    std::future<bool> result = stopped.get_future();
    ASSERT_EQ(result.wait_for(GdbTestStack::kHangLimit), std::future_status::ready);
    EXPECT_FALSE(result.get());
    // After cancel, a new continue is refused outright.
    EXPECT_FALSE(session.gdb.asyncContinue(0, [](bool) {}));
}

// The server goes away on the second packet: every blocking operation must
// come back with false, the one that hit the close and every later one.
class GdbInstructionsServerGone : public ::testing::TestWithParam<unsigned> {};

TEST_P(GdbInstructionsServerGone, NoOperationBlocks) {
    GdbSimOptions options;
    // The simulator closes the connection after this many packets.
    options.closeAfterPackets = GetParam();
    Session session(options);
    // Run on another thread so that a blocked call shows as a time-out rather than a stuck test.
    auto run = std::async(std::launch::async, [&] {
        std::string reply;
        std::vector<bool> results;
        results.push_back(session.gdb.getSupported());
        results.push_back(session.gdb.startNoAckMode(reply));
        Bytes data;
        results.push_back(session.gdb.readMemory(0, 4, data));
        results.push_back(session.gdb.flashErase(0, 0x4000, 5000));
        results.push_back(session.gdb.flashWrite(0, Bytes(32, 0), 5000));
        results.push_back(session.gdb.flashDone(10000));
        results.push_back(session.gdb.readObject("memory-map", "", reply));
        return results;
    });
    ASSERT_EQ(run.wait_for(GdbTestStack::kHangLimit), std::future_status::ready) << "a request hung";
    std::vector<bool> results = run.get();
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Operation i succeeds only if i + 1 < N. With N = 3, getSupported and startNoAckMode
        // succeed and the read fails. With N = 1 every operation fails.
        EXPECT_EQ(results[i], i + 1 < GetParam()) << "operation " << i;
    }
}

// With 5, the first four operations succeed and flashDone and readObject fail.
INSTANTIATE_TEST_SUITE_P(AfterPackets, GdbInstructionsServerGone, ::testing::Values(1u, 2u, 3u, 5u));

}  // namespace
