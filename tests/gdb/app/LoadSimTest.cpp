// vuk-gdb load, the real executable with the real socket plug-in, against the
// simulated GDB server.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "vuk/testing/common/ClosedPort.h"
#include "vuk/testing/common/ProgramRunner.h"
#include "vuk/testing/common/TemporaryDirectory.h"
#include "vuk/testing/elf/ElfBuilder.h"
#include "vuk/testing/gdbclient/RawGdbClient.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

// Runs the real vuk-gdb `load` command as a child process against an in-process GdbServerSim and
// checks the outcome: the exit code, the stdout and stderr text, the exact packets the simulator
// logged, and the bytes and registers left in its simulated target. Small helpers build the
// expected payloads from the firmware contents, and they shape the simulator's options by chaining
// fault, reply and memory-map settings onto a GdbSimOptions value. Every test that uses a
// simulator starts it before launching the loader, because load() passes the simulator's port on
// the command line. Two parameterized tables cover the vector-table bases and the failure
// outcomes. In those tables, connectionCount tells input errors, which stop the loader before it
// dials, apart from errors that arise during the session.
const std::string kFixtures = VUK_FIXTURE_DIR;
const std::string kFlashElf = kFixtures + "/flash.elf";
const std::string kRamElf = kFixtures + "/ram40.elf";
const std::string kMixedElf = kFixtures + "/mixed.elf";
// Expected at the very end of stdout both after success and after every failure checked here, so a
// failing run still has to reach the loader's normal shutdown.
const char* const kHealthyEnd = "Healthy exit.\n";

typedef std::vector<std::uint8_t> Bytes;

// Emits each word least significant byte first, count times. For example, repeatWord(0x11223344,
// 2) gives 44 33 22 11 44 33 22 11, which is 8 bytes. A count of zero or less gives an empty
// vector.
Bytes repeatWord(std::uint32_t word, int count) {
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    return bytes;
}

// Takes first by value, so the append happens on a copy and the caller's vector is left as it was;
// this lets the nested calls build kVectors as 4 + 4 + 64 = 72 bytes.
Bytes concat(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Segment contents of flash.elf and ram40.elf (see tests/fixtures/firmware).
const Bytes kVectors =
    concat(concat(repeatWord(0x20001000, 1), repeatWord(0x00008009, 1)), repeatWord(0xdeadbeef, 16));
// 12 words make 48 bytes; at 0x13ff0 they go out as one 32-byte write and one 16-byte write at
// 0x14010.
const Bytes kTail = repeatWord(0x7d2a2423, 12);
// 40 bytes, which matches the "Wrote 40 bytes" message and the 32 + 8 split of the RAM writes.
const Bytes kRam40 = {0x23, 0x24, 0x2a, 0x7d, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                      0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                      0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x7d, 0x2a, 0x24, 0x23};

// Copies bytes [offset, offset + count) unchanged into a string, the form in which the simulator
// logs binary X and vFlashWrite payloads. The caller keeps offset + count within bytes.size();
// nothing here checks it.
std::string raw(const Bytes& bytes, std::size_t offset, std::size_t count) {
    return std::string(bytes.begin() + offset, bytes.begin() + offset + count);
}

// Two lowercase digits per byte, high nibble first; for example, byte 0x2a gives "2a". The result
// is 2 * count characters, matching the hex payload of an M packet.
std::string hex(const Bytes& bytes, std::size_t offset, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = offset; i < offset + count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// A target with RAM only, so that images at 0x1000 are written as memory.
GdbSimOptions ramTarget(GdbSimOptions options = GdbSimOptions()) {
    // Replaces every region in the passed options with one RAM region from 0x0 to 0x10000. Any
    // other option the caller set is kept, so this can wrap qemuLike() or fault settings.
    options.regions = {{GdbSimRegion::Ram, 0x0, 0x10000, 0}};
    return options;
}

ProgramRunner::Result load(const GdbServerSim& sim, const std::vector<std::string>& args) {
    std::vector<std::string> all{"load"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--port");
    all.push_back(std::to_string(sim.port()));
    return ProgramRunner(VUK_GDB_PATH).timeout(std::chrono::seconds(60)).run(all);
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A failed read records a non-fatal failure and returns whatever was filled in, so the comparison
// that follows fails as well.
Bytes targetBytes(GdbServerSim& sim, std::uint32_t address, std::size_t length) {
    Bytes bytes;
    EXPECT_TRUE(sim.target().read(address, length, bytes));
    return bytes;
}

TEST(LoadSim, FlashImageIsErasedWrittenInChunksAndCompleted) {
    GdbServerSim sim;
    sim.start();
    // Uses the simulator's default options, under which flash.elf lands in flash and goes out as
    // vFlash packets.
    ProgramRunner::Result r = load(sim, {kFlashElf});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // 120 bytes is the 72-byte vector segment plus the 48-byte tail.
    EXPECT_TRUE(contains(r.out, "Entry address: 0x8009\nProgramming done.\nWrote 120 bytes in ")) << r.out;
    EXPECT_TRUE(endsWith(r.out, " KiB/s).\nHealthy exit.\n")) << r.out;
    EXPECT_EQ(r.err, "");

    // The full session in order: handshake, restart, status, the two qXfer objects, then one erase
    // per whole sector touched. 0x8000+0x4000 covers the vectors at 0x8000..0x8048, and
    // 0x10000+0x8000 covers the tail at 0x13ff0..0x14020. Writes are cut at 32 bytes (72 = 32 + 32
    // + 8, 48 = 32 + 16). vFlashDone, a final "?" and "c" close the session.
    const std::vector<std::string> expected{"qSupported",
                                            "QStartNoAckMode",
                                            "R",
                                            "?",
                                            "qXfer:features:read:target.xml:00000000,00000800",
                                            "qXfer:memory-map:read::00000000,00000800",
                                            "vFlashErase:00008000,00004000",
                                            "vFlashErase:00010000,00008000",
                                            "vFlashWrite:00008000:" + raw(kVectors, 0, 32),
                                            "vFlashWrite:00008020:" + raw(kVectors, 32, 32),
                                            "vFlashWrite:00008040:" + raw(kVectors, 64, 8),
                                            "vFlashWrite:00013ff0:" + raw(kTail, 0, 32),
                                            "vFlashWrite:00014010:" + raw(kTail, 32, 16),
                                            "vFlashDone",
                                            "?",
                                            "c"};
    EXPECT_EQ(sim.packets(), expected);
    EXPECT_EQ(targetBytes(sim, 0x8000, kVectors.size()), kVectors);
    EXPECT_EQ(targetBytes(sim, 0x13ff0, kTail.size()), kTail);
    // 0x8048 = 0x8000 + 72 is the first byte after the vectors; it lies in an erased sector but
    // was never written, so it reads 0xff.
    EXPECT_EQ(targetBytes(sim, 0x8048, 1), Bytes{0xff});  // erased, not written
}

TEST(LoadSim, RamImageGoesOutAsRawWritesOfAtMost32Bytes) {
    GdbServerSim sim(ramTarget());
    sim.start();
    ProgramRunner::Result r = load(sim, {kRamElf});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> writes;
    for (const std::string& packet : sim.packets()) {
        // Keeps only memory writes, whether raw (X) or hex (M), so handshake and status packets
        // don't enter the comparison.
        if (packet[0] == 'X' || packet[0] == 'M') {
            writes.push_back(packet);
        }
    }
    // 40 bytes at 0x1000 split at 32: 0x20 bytes at 0x1000, then 0x8 bytes at 0x1000 + 0x20 =
    // 0x1020.
    EXPECT_EQ(writes, (std::vector<std::string>{"X00001000,00000020:" + raw(kRam40, 0, 32),
                                                "X00001020,00000008:" + raw(kRam40, 32, 8)}));
    EXPECT_EQ(targetBytes(sim, 0x1000, kRam40.size()), kRam40);
}

TEST(LoadSim, ServerWithoutRawWritesGetsHexWritesFromTheFirstRefusal) {
    GdbSimOptions options = ramTarget();
    // Makes the simulator refuse X packets, so the loader has to fall back to M.
    options.xWrites = false;
    GdbServerSim sim(options);
    sim.start();
    ProgramRunner::Result r = load(sim, {kRamElf});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> packets = sim.packets();
    // The first chunk is sent twice: once as the refused X, then again as M. After that the
    // remainder goes only as M, with no further X attempt.
    const std::vector<std::string> expected{"X00001000,00000020:" + raw(kRam40, 0, 32),
                                            "M00001000,00000020:" + hex(kRam40, 0, 32),
                                            "M00001020,00000008:" + hex(kRam40, 32, 8), "?", "c"};
    // Guards the iterator arithmetic below; only the tail of the log is compared, because the
    // handshake before it doesn't matter here.
    ASSERT_GE(packets.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(packets.end() - expected.size(), packets.end()), expected);
    EXPECT_EQ(targetBytes(sim, 0x1000, kRam40.size()), kRam40);
}

// QEMU's stub: an empty reply to "R", no no-ack mode, no memory map, no "X".
TEST(LoadSim, QemuLikeServerIsProgrammedInAcknowledgementMode) {
    GdbServerSim sim(ramTarget(GdbSimOptions::qemuLike()));
    sim.start();
    // --nvic 0x1000 points at the start of the RAM image, so the two vector words are read from
    // the bytes just written.
    ProgramRunner::Result r = load(sim, {kRamElf, "--nvic", "0x1000"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Unable to obtain target.xml")) << r.out;
    EXPECT_TRUE(contains(r.out, "Unable to obtain memory-map - assuming all RAM.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "NVIC offsets 0 and 1:\n- 0x7d2a2423\n- 0x3020100\n")) << r.out;
    EXPECT_EQ(targetBytes(sim, 0x1000, kRam40.size()), kRam40);
    const std::vector<std::string> packets = sim.packets();
    // At least six packets are needed before indices 2 through 5 are read.
    ASSERT_GE(packets.size(), 6u);
    EXPECT_EQ(packets[2], "R");
    EXPECT_EQ(packets[3], "?");
    EXPECT_EQ(packets[4], "qXfer:features:read:target.xml:00000000,00000800");
    EXPECT_EQ(packets[5], "qXfer:memory-map:read::00000000,00000800");
    EXPECT_EQ(packets.back(), "c");
    // Every reply was acknowledged, the one to "R" too, though it was dropped:
    // the leading "+" and one per request but "c", which has no reply.
    const std::string bytes = sim.rawReceived(0);
    // rfind(x, 0) == 0 is a starts-with test: the loader's first acknowledgement precedes the
    // first packet.
    ASSERT_EQ(bytes.rfind("+$qSupported#37", 0), 0u) << bytes;
    EXPECT_EQ(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '+')), packets.size()) << bytes;
}

TEST(LoadSim, ServerWithoutObjectReadsStillProgramsARamImage) {
    GdbSimOptions options;
    options.qXfer = false;
    // The same single RAM region that ramTarget() sets, written out on defaults that have qXfer
    // turned off.
    options.regions = {{GdbSimRegion::Ram, 0x0, 0x10000, 0}};
    GdbServerSim sim(options);
    sim.start();
    ProgramRunner::Result r = load(sim, {kRamElf});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // With qXfer off, both objects fail; the loader reports target.xml and then falls back to
    // treating all memory as RAM.
    EXPECT_TRUE(contains(r.out, "Unable to obtain target.xml\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Unable to obtain memory-map - assuming all RAM.\n")) << r.out;
    EXPECT_EQ(targetBytes(sim, 0x1000, kRam40.size()), kRam40);
}

TEST(LoadSim, ServerConsoleOutputIsPrintedWhileProgramming) {
    GdbSimOptions options = ramTarget();
    // Escape sequences (window title, clear screen, back to the line start) must
    // not reach the user's terminal: they are printed visibly.
    options.consoleOutput = "Hi\x1b]0;owned\x07\x1b[2J\r\n";
    GdbServerSim sim(options);
    sim.start();
    ProgramRunner::Result r = load(sim, {kRamElf});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The first reply, to qSupported, already comes after console output.
    EXPECT_EQ(r.out.rfind(">: Hi\\x1b]0;owned\\x07\\x1b[2J\\x0d\n", 0), 0u) << r.out;
    // None of ESC, BEL or CR may appear anywhere in stdout, not only in the console line.
    EXPECT_EQ(r.out.find_first_of("\x1b\x07\r"), std::string::npos) << r.out;
    EXPECT_TRUE(contains(r.out, "Programming done.\nWrote 40 bytes in ")) << r.out;
    EXPECT_TRUE(endsWith(r.out, " KiB/s).\nHealthy exit.\n")) << r.out;
}

struct NvicCase {
    std::string nvic;
    std::string endian;
    // The expected stdout lines for the two words, in the byte order given by endian.
    std::string words;  // as printed
};

class LoadSimNvic : public ::testing::TestWithParam<NvicCase> {};

// The same bytes go back to SP and PC in either byte order; the printed words show the conversion.
TEST_P(LoadSimNvic, VectorTableWordsBecomeStackPointerAndProgramCounter) {
    const NvicCase& c = GetParam();
    GdbServerSim sim;
    sim.start();
    // Both byte orders must yield the same packets below; only the printed words differ.
    ProgramRunner::Result r = load(sim, {kFlashElf, "--nvic", c.nvic, "--endian", c.endian});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Entry address: 0x8009\nNVIC configured to 0x8000\nNVIC offsets 0 and 1:\n" +
                                    c.words + "Programming done.\n"))
        << r.out;
    const std::vector<std::string> packets = sim.packets();
    // Reads 8 bytes (two words) at the base, then sets register 0x0d = 13 (SP) and 0x0f = 15 (PC)
    // from them as raw hex bytes, then continues.
    const std::vector<std::string> expected{"m00008000,00000008", "P0d=00100020", "P0f=09800000", "c"};
    ASSERT_GE(packets.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(packets.end() - expected.size(), packets.end()), expected);
    Bytes sp, pc;
    ASSERT_TRUE(sim.target().readRegister(13, sp));
    ASSERT_TRUE(sim.target().readRegister(15, pc));
    // Bytes 00 10 00 20 are 0x20001000 stored least significant byte first, the first word of
    // kVectors.
    EXPECT_EQ(sp, (Bytes{0x00, 0x10, 0x00, 0x20}));
    EXPECT_EQ(pc, (Bytes{0x09, 0x80, 0x00, 0x00}));
}

// Each base spells 0x8000: "32768" is decimal, " 0100000" is octal with a leading space (0100000
// octal = 32768), and "0X8000" uses an upper-case prefix. The big-endian case prints the same
// bytes read the other way, e.g. 00 10 00 20 as 0x100020.
INSTANTIATE_TEST_SUITE_P(Bases, LoadSimNvic,
                         ::testing::Values(NvicCase{"0x8000", "little", "- 0x20001000\n- 0x8009\n"},
                                           NvicCase{"32768", "little", "- 0x20001000\n- 0x8009\n"},
                                           NvicCase{" 0100000", "little", "- 0x20001000\n- 0x8009\n"},
                                           NvicCase{"0X8000", "big", "- 0x100020\n- 0x9800000\n"}));

struct FailureCase {
    // Also the generated test name, via the lambda that closes the table.
    std::string name;
    std::vector<std::string> args;  // after "load"; "FLASH" etc. name the fixtures
    GdbSimOptions options;
    // Selects whether message is searched in stderr (true) or stdout (false).
    bool onStderr;
    // Matched as a substring, so a case can pin only the part of the message it cares about.
    std::string message;
    // Whether the simulator must have seen at least one connection; false means the loader failed
    // before dialling.
    bool connects;
};

// Appends one fault to the passed options and returns them, so calls nest. For example,
// RamWriteRefused wraps ramTarget() with an M fault and then an X fault, so that both write forms
// are refused.
GdbSimOptions withFault(const std::string& prefix, GdbSimFault::Action action,
                        GdbSimOptions options = GdbSimOptions()) {
    options.faults.push_back({prefix, action});
    return options;
}

// A refused acknowledgement fails a request only while acknowledgements are in use.
GdbSimOptions acknowledging() {
    GdbSimOptions options;
    // Keeps the session in acknowledgement mode, which Nack, Silent-on-acknowledgement and
    // BadChecksum faults need in order to bite.
    options.noAckMode = false;
    return options;
}

GdbSimOptions badMemoryMap() {
    GdbSimOptions options;
    options.memoryMapXml = "this is not xml";
    return options;
}

// The loader prints the binary path inside double quotes.
const std::string kQuotedFlash = "\"" + kFlashElf + "\"";
const std::string kNotBelonging = "The GDB server sent a reply that does not belong to the request.";
const std::string kUrlWithPort =
    "--url 127.0.0.1:3333 carries a port; give the host alone and the port with --port.";

// The loader's cap on one qXfer object.
const std::size_t kObjectLimit = 4u << 20;

// Like withFault, with text holding the fault's payload: a fixed reply, the bytes an Endless fault
// repeats, the raw frame a Garbled fault sends, or the body of an extra reply.
GdbSimOptions withText(const std::string& prefix, GdbSimFault::Action action, const std::string& text,
                       GdbSimOptions options = GdbSimOptions()) {
    options.faults.push_back({prefix, action, text});
    return options;
}

GdbSimOptions withReply(const std::string& prefix, const std::string& reply) {
    return withText(prefix, GdbSimFault::FixedReply, reply);
}

// Wraps the given region elements in the root element; an empty string gives a map with no
// regions.
GdbSimOptions memoryMap(const std::string& regions) {
    GdbSimOptions options;
    options.memoryMapXml = "<memory-map>" + regions + "</memory-map>";
    return options;
}

// One well-formed packet of 700 characters whose runs expand to some 33 KB.
std::string runLengthBomb() {
    // In the GDB remote protocol's run-length encoding, "*" followed by '~' (126) repeats the
    // previous character 126 - 29 = 97 more times. So 340 runs add 32980 characters to "l0", 32982
    // in all, just past the 32768-byte packet cap named in the RunLengthBomb case.
    std::string payload = "l0";
    for (int i = 0; i < 340; ++i) {
        payload += "*~";
    }
    return RawGdbClient::frame(payload);
}

class LoadSimFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadSimFailure, PrintsItsMessageAndExitsWithOneAfterHealthyExit) {
    const FailureCase& c = GetParam();
    GdbServerSim sim(c.options);
    sim.start();
    ProgramRunner::Result r = load(sim, c.args);
    // Every case must fail with exit code 1 and still reach the healthy exit, and none may claim
    // "Programming done.".
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(endsWith(r.out, kHealthyEnd)) << r.out;
    EXPECT_FALSE(contains(r.out, "Programming done.")) << r.out;
    EXPECT_TRUE(contains(c.onStderr ? r.err : r.out, c.message)) << r.out << r.err;
    // Input-validation cases expect no connection at all; session cases expect one.
    EXPECT_EQ(sim.connectionCount() > 0, c.connects);
}

// Argument cases hit exact bounds: a chunk size of 16385 is one past 16384, and LAU sizes 0 and 3
// are both rejected. OversizedMemoryMap sends kObjectLimit + 1 spaces (4u << 20 is 4194304 bytes,
// 4 MiB) plus the root tags, so the object is over the cap. A fault prefix such as
// "vFlashWrite:00008020" matches only the second flash write in the flash test's sequence.
INSTANTIATE_TEST_SUITE_P(
    OutcomeTable, LoadSimFailure,
    ::testing::Values(
        FailureCase{"BadEndian", {kFlashElf, "--endian", "Big"}, {}, false, "Invalid endianess.", false},
        FailureCase{"LauSizeZero", {kFlashElf, "--lausize", "0"}, {}, false, "Invalid LAU size.", false},
        FailureCase{"LauSizeThree", {kFlashElf, "--lausize", "3"}, {}, false, "Invalid LAU size.", false},
        FailureCase{
            "ChunkSizeZero", {kFlashElf, "--chunk-size", "0"}, {}, false, "Invalid chunk size.", false},
        FailureCase{"ChunkSizeTooLarge",
                    {kFlashElf, "--chunk-size", "16385"},
                    {},
                    false,
                    "Invalid chunk size.",
                    false},
        FailureCase{
            "ChunkSizeWord", {kFlashElf, "--chunk-size", "max"}, {}, false, "Invalid chunk size.", false},
        FailureCase{"QSupportedUnanswered",
                    {kFlashElf},
                    withFault("qSupported", GdbSimFault::EmptyReply),
                    false,
                    "Unable to connect.",
                    true},
        FailureCase{"RestartRefused",
                    {kFlashElf},
                    withFault("R", GdbSimFault::Nack, acknowledging()),
                    false,
                    "Unable to restart.",
                    true},
        FailureCase{"ElfMissing",
                    {kFixtures + "/missing.elf"},
                    {},
                    true,
                    "Unable to read the ELF file \"" + kFixtures + "/missing.elf\": it does not exist.",
                    false},
        FailureCase{"ElfIsADirectory",
                    {kFixtures},
                    {},
                    true,
                    "Unable to read the ELF file \"" + kFixtures + "\": it is not a regular file.",
                    false},
        FailureCase{"MemoryMapRejected",
                    {kFlashElf},
                    badMemoryMap(),
                    false,
                    "Unable to set memory map. Exception caught: ",
                    true},
        FailureCase{"EraseRefused",
                    {kFlashElf},
                    withFault("vFlashErase", GdbSimFault::ErrorReply),
                    false,
                    "Unable to load binary " + kQuotedFlash + ". Unable to erase flash.",
                    true},
        FailureCase{"FlashWriteRefused",
                    {kFlashElf},
                    withFault("vFlashWrite", GdbSimFault::ErrorReply),
                    false,
                    "Unable to load binary " + kQuotedFlash + ". Flash write failed.",
                    true},
        FailureCase{"FlashDoneRefused",
                    {kFlashElf},
                    withFault("vFlashDone", GdbSimFault::ErrorReply),
                    false,
                    "Unable to load binary " + kQuotedFlash + ". Completion of Flash write failed.",
                    true},
        FailureCase{"MixedImage",
                    {kMixedElf},
                    {},
                    false,
                    "Unable to load binary \"" + kMixedElf +
                        "\". Mixed memory (Flash and RAM) images are not supported.",
                    true},
        FailureCase{
            "RamWriteRefused",
            {kRamElf},
            withFault("X", GdbSimFault::ErrorReply, withFault("M", GdbSimFault::ErrorReply, ramTarget())),
            false,
            "Unable to load binary \"" + kRamElf + "\". Memory write failed.",
            true},
        FailureCase{"NvicMalformed",
                    {kFlashElf, "--nvic", "0x80zz"},
                    {},
                    false,
                    "Invalid value for nvic parameter",
                    true},
        FailureCase{"NvicUnreadable",
                    {kFlashElf, "--nvic", "0x90000000"},
                    {},
                    true,
                    "Unable to read NVIC data!",
                    true},
        FailureCase{"StackPointerRefused",
                    {kFlashElf, "--nvic", "0x8000"},
                    withFault("P0d", GdbSimFault::ErrorReply),
                    true,
                    "Unable to write SP!",
                    true},
        FailureCase{"ProgramCounterRefused",
                    {kFlashElf, "--nvic", "0x8000"},
                    withFault("P0f", GdbSimFault::ErrorReply),
                    true,
                    "Unable to write PC!",
                    true},
        FailureCase{"ContinueRefused",
                    {kFlashElf},
                    withFault("c", GdbSimFault::Nack, acknowledging()),
                    true,
                    "Unable to issue continue command!",
                    true},
        // Hostile and broken servers: each ends with the step and its cause, never in success.
        FailureCase{"StrayReplyAfterErase",
                    {kFlashElf},
                    withFault("vFlashErase", GdbSimFault::ExtraReply,
                              withFault("vFlashDone", GdbSimFault::ErrorReply)),
                    false,
                    "Unable to load binary " + kQuotedFlash + ". Completion of Flash write failed.\n",
                    true},
        FailureCase{"WholeAddressSpaceSector",
                    {kFlashElf},
                    memoryMap("<memory type=\"flash\" start=\"0\" length=\"0x100000000\">"
                              "<property name=\"blocksize\">0x100000000</property></memory>"),
                    false,
                    "Unable to load binary " + kQuotedFlash + ". Erase range exceeds address space.",
                    true},
        FailureCase{"VectorTableNotHex",
                    {kFlashElf, "--nvic", "0x8000"},
                    withReply("m00008000", std::string(16, 'z')),
                    true,
                    "Unable to read NVIC data! " + kNotBelonging,
                    true},
        FailureCase{"OkToMemoryRead",
                    {kFlashElf, "--nvic", "0x8000"},
                    withReply("m00008000", "OK"),
                    true,
                    "Unable to read NVIC data! " + kNotBelonging,
                    true},
        FailureCase{"HexToFlashDone",
                    {kFlashElf},
                    withReply("vFlashDone", "0011"),
                    false,
                    "Completion of Flash write failed. " + kNotBelonging,
                    true},
        FailureCase{"ConnectionDroppedDuringWrites",
                    {kFlashElf},
                    withFault("vFlashWrite:00008020", GdbSimFault::Disconnect),
                    false,
                    "Flash write failed. The connection to the GDB server was lost",
                    true},
        FailureCase{"QSupportedNeverAnswered",
                    {kFlashElf},
                    withFault("qSupported", GdbSimFault::Silent),
                    false,
                    "The GDB server did not answer in time.\nUnable to connect.",
                    true},
        FailureCase{"OneByteEvery20Ms",
                    {kFlashElf},
                    withText("qXfer:features", GdbSimFault::Endless, "$a"),
                    false,
                    "Unable to obtain target.xml\nThe GDB server did not answer in time.",
                    true},
        FailureCase{"EndlessConsoleOutput",
                    {kFlashElf},
                    withText("qXfer:memory-map", GdbSimFault::Endless, RawGdbClient::frame("O41")),
                    false,
                    "Unable to obtain memory-map. The GDB server did not answer in time.",
                    true},
        FailureCase{"EndlessBadChecksums",
                    {kFlashElf},
                    withFault("qXfer:memory-map", GdbSimFault::BadChecksum, acknowledging()),
                    false,
                    "Unable to obtain memory-map. The GDB server sent damaged packets.",
                    true},
        FailureCase{"ThirdFlashWriteNeverAcknowledged",
                    {kFlashElf},
                    withFault("vFlashWrite:00008040", GdbSimFault::Silent, acknowledging()),
                    false,
                    "Flash write failed. The GDB server did not answer in time.",
                    true},
        FailureCase{"RunLengthBomb",
                    {kFlashElf},
                    withText("qXfer:features", GdbSimFault::Garbled, runLengthBomb()),
                    false,
                    "Unable to obtain target.xml\nThe GDB server sent a packet larger than 32768 bytes.",
                    true},
        FailureCase{"OversizedMemoryMap",
                    {kFlashElf},
                    memoryMap(std::string(kObjectLimit + 1, ' ')),
                    false,
                    "Unable to obtain memory-map. The GDB server sent an object larger than 4 MiB.",
                    true},
        FailureCase{"ErrorReplyToRawWrite",
                    {kRamElf},
                    withFault("X", GdbSimFault::ErrorReply, ramTarget()),
                    false,
                    "Unable to load binary \"" + kRamElf + "\". Memory write failed.",
                    true},
        FailureCase{"UrlWithPort", {kFlashElf, "--url", "127.0.0.1:3333"}, {}, true, kUrlWithPort, false},
        FailureCase{
            "UrlListening", {kFlashElf, "--url", "Server"}, {}, true, "would make the loader listen", false},
        FailureCase{"UrlIpv6", {kFlashElf, "--url", "[::1]"}, {}, true, "is an IPv6 address", false},
        FailureCase{"UrlBareIpv6", {kFlashElf, "--url", "::1"}, {}, true, "is an IPv6 address", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(LoadSim, BinaryPathIsQuotedWithAmpersandEscapes) {
    const TemporaryDirectory directory;
    // The file name holds both characters the loader escapes: a"b&c.elf must be printed as
    // a&"b&&c.elf, with each " preceded by & and each & doubled.
    const std::string odd = directory.file("a\"b&c.elf");
    boost::filesystem::copy_file(kFlashElf, odd);
    // A refused erase forces the failure message that prints the path.
    GdbServerSim sim(withFault("vFlashErase", GdbSimFault::ErrorReply));
    sim.start();
    ProgramRunner::Result r = load(sim, {odd});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "Unable to load binary \"" + directory.path().string() +
                                    "/a&\"b&&c.elf\". Unable to erase flash.\n"))
        << r.out;
}

// Bad input never touches the target.
TEST(LoadSim, MissingBinaryFailsBeforeConnecting) {
    GdbServerSim sim;
    sim.start();
    // No ELF argument at all, so only "--port N" follows "load".
    ProgramRunner::Result r = load(sim, {});
    EXPECT_EQ(r.exitCode, 1);
    // Starts-with test on stderr: the argument error surfaces as an exception message.
    EXPECT_EQ(r.err.rfind("Exception: ", 0), 0u) << r.err;
    EXPECT_TRUE(endsWith(r.out, kHealthyEnd)) << r.out;
    EXPECT_EQ(sim.connectionCount(), 0u);
}

// A server that goes away mid-download, or was never there, ends the run with
// a message instead of a hang.
TEST(LoadSim, ServerClosingDuringDownloadEndsTheRun) {
    GdbSimOptions options;
    // In the default flash session shown above, the ninth packet is the first vFlashWrite, so the
    // connection ends after that write.
    options.closeAfterPackets = 9;  // inside the flash writes
    GdbServerSim sim(options);
    sim.start();
    ProgramRunner::Result r = load(sim, {kFlashElf});
    // The process must end on its own and not be killed by the runner's 60 s timeout.
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "Unable to load binary " + kQuotedFlash +
                                    ". Flash write failed. The connection to the GDB server was lost"))
        << r.out;
    EXPECT_TRUE(endsWith(r.out, kHealthyEnd)) << r.out;
}

std::vector<std::string> packetsStartingWith(const GdbServerSim& sim, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& packet : sim.packets()) {
        // Prefix test: compare() with a length of prefix.size() looks only at the start of each
        // packet.
        if (packet.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(packet);
        }
    }
    return found;
}

// An ELF without loadable bytes would erase and write nothing and still start the target.
TEST(LoadSim, NothingToLoadFailsBeforeTheTargetIsProgrammedOrStarted) {
    const TemporaryDirectory directory;
    const std::string path = directory.file("empty.elf");
    std::ofstream(path, std::ios::binary)
        << ElfBuilder(EM_ARM).emptySegment(0x20000000, 64).entry(0x8001).build();
    GdbServerSim sim;
    sim.start();
    ProgramRunner::Result r = load(sim, {path});
    EXPECT_EQ(r.exitCode, 1);
    // Exact stdout: the message and the healthy exit, with no connection or programming output in
    // between.
    EXPECT_EQ(r.out, "Nothing to load: \"" + path + "\" has no loadable bytes.\nHealthy exit.\n");
    // Neither a flash operation nor a continue may reach the target.
    EXPECT_TRUE(packetsStartingWith(sim, "vFlash").empty());
    EXPECT_TRUE(packetsStartingWith(sim, "c").empty());
}

// A FIFO would block the read for ever, after the target was reset.
TEST(LoadSim, ElfPathThatIsAFifoIsRefusedBeforeConnecting) {
    const TemporaryDirectory directory;
    const std::string path = directory.file("pipe.elf");
    // 0600 keeps the pipe to its owner; the test stops at once if it can't be created.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    GdbServerSim sim;
    sim.start();
    ProgramRunner::Result r = load(sim, {path});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    // The same "not a regular file" text as for a directory, printed before any connection is
    // made.
    EXPECT_EQ(r.err, "Unable to read the ELF file \"" + path + "\": it is not a regular file.\n");
    EXPECT_EQ(sim.connectionCount(), 0u);
}

// The socket transport reconnects by itself; the loader must not go on over
// the new connection as if it were the old session.
TEST(LoadSim, DroppedConnectionIsNotResumedOnAReconnection) {
    // Drops the connection when the second flash write arrives.
    GdbServerSim sim(withFault("vFlashWrite:00008020", GdbSimFault::Disconnect));
    sim.start();
    ProgramRunner::Result r = load(sim, {kFlashElf});
    EXPECT_EQ(r.exitCode, 1);
    const std::vector<std::string> writes = packetsStartingWith(sim, "vFlashWrite");
    ASSERT_FALSE(writes.empty());
    // The last write logged is still the one that caused the drop; no later write was sent on a
    // new connection.
    EXPECT_EQ(writes.back().substr(0, 20), "vFlashWrite:00008020");
    EXPECT_TRUE(packetsStartingWith(sim, "vFlashDone").empty());
    EXPECT_TRUE(packetsStartingWith(sim, "c").empty());
}

// Replies nobody asked for (two to "R", an extra "OK" after an erase) are
// dropped; every request still gets its own reply. With acknowledgements the
// order is certain: the stray replies come before the "+" for the next request.
// The restart takes the replies to "R"; the extra "OK" makes success rest on
// the read-back of the whole image.
TEST(LoadSim, UnaskedRepliesDoNotShiftTheLaterOnes) {
    // Two nested extras in acknowledgement mode: an empty additional reply to "R", and an
    // additional "OK" after each vFlashErase.
    GdbSimOptions options = withText("R", GdbSimFault::ExtraReply, "",
                                     withText("vFlashErase", GdbSimFault::ExtraReply, "OK", acknowledging()));
    options.resetReplies = true;
    GdbServerSim sim(options);
    sim.start();
    // --verify reads the image back, and --nvic adds a memory read and register writes, so a reply
    // shifted by one would surface in one of them.
    ProgramRunner::Result r = load(sim, {kFlashElf, "--nvic", "0x8000", "--verify"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Unable to obtain")) << r.out;
    EXPECT_TRUE(contains(r.out, "Verification passed.")) << r.out;
    // The vector words must come from the read of 0x8000 itself, not from a stray reply.
    EXPECT_TRUE(contains(r.out, "NVIC offsets 0 and 1:\n- 0x20001000\n- 0x8009\n")) << r.out;
    EXPECT_EQ(targetBytes(sim, 0x8000, kVectors.size()), kVectors);
}

TEST(LoadSim, NoServerListeningEndsTheRun) {
    // A port with no listener, held for the life of the test.
    const ClosedPort closed;
    ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH)
                                  .timeout(std::chrono::seconds(60))
                                  .run({"load", kFlashElf, "--port", std::to_string(closed.port())});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    // Exact stdout: nothing is printed besides the failure and the healthy exit.
    EXPECT_EQ(r.out, "Unable to connect.\nHealthy exit.\n");
}

// The socket plug-in names the fault in the address; the loader prints it.
TEST(LoadSim, MalformedServerAddressIsNamedBeforeUnableToConnect) {
    ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH)
                                  .timeout(std::chrono::seconds(60))
                                  .run({"load", kFlashElf, "--port", "70000"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Invalid value for port number.\nUnable to connect.\nHealthy exit.\n");
}

// A copy of the loader where no plug-in can be found says which library is missing.
TEST(LoadSim, MissingSocketPluginIsNamedBeforeUnableToConnect) {
    const boost::filesystem::path directory =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vuk-alone-%%%%%%%%");
    boost::filesystem::create_directories(directory);
    const boost::filesystem::path alone = directory / "vuk-gdb";
    // Only the executable is copied; the socket plug-in library is not next to it, so the loader
    // cannot find it.
    boost::filesystem::copy_file(VUK_GDB_PATH, alone);
    ProgramRunner::Result r =
        ProgramRunner(alone.string()).timeout(std::chrono::seconds(60)).run({"load", kFlashElf});
    // The directory is removed before the checks, so a failed expectation does not leave it
    // behind.
    boost::filesystem::remove_all(directory);
    EXPECT_EQ(r.exitCode, 1);
    // Starts-with test: the loader names the library it tried to load, followed by the system's
    // error text.
    EXPECT_EQ(r.out.rfind("Unable to load adapter DLL: libVukSocketSerial.so\nError: ", 0), 0u) << r.out;
    // The error text ends with a space before the newline, and the run still reports "Unable to
    // connect." and exits healthily.
    EXPECT_TRUE(endsWith(r.out, " \nUnable to connect.\nHealthy exit.\n")) << r.out;
}

}  // namespace
