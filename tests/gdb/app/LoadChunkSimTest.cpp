// vuk-gdb load with --chunk-size, --verify and the progress display: the real
// executable and socket plug-in against the simulated GDB server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vuk/testing/common/ProgramRunner.h"
#include "vuk/testing/common/TemporaryDirectory.h"
#include "vuk/testing/elf/ElfBuilder.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

const std::uint16_t kArm = 40;
const std::uint32_t kFlashBase = 0x8000;
const std::uint32_t kRamBase = 0x20000000;
// LoadSummary relies on this count, expecting "Wrote 10000 bytes".
const std::size_t kImageBytes = 10000;
const std::size_t kFlashWriteHeader = 21;   // "vFlashWrite:", address, ":"
const std::size_t kMemoryWriteHeader = 19;  // "X" or "M", address, ",", length, ":"

// Every third byte is one that goes out escaped, so escaped and plain sizes differ widely.
Bytes imageBytes() {
    // Indices 0, 3, 6 and so on get one of these four characters, which the remote protocol
    // escapes in binary writes; all other bytes are the top byte of a fixed-seed linear
    // congruential generator, so every run builds the same image. Of the 10000 bytes, 3334 are
    // escaped ones.
    const std::uint8_t escaped[] = {'#', '$', '}', '*'};
    Bytes bytes(kImageBytes);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = i % 3 == 0 ? escaped[(state >> 16) % 4] : static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Built once during static initialisation and used both to write the ELF file and to compare what
// the target ends up holding.
const Bytes kImage = imageBytes();

// A single load segment holding kImage at `address`.
class ImageFile {
public:
    // mPath is initialised from mDirectory, which works only because mDirectory is declared first
    // and is therefore constructed first.
    explicit ImageFile(std::uint32_t address) : mPath(mDirectory.file("image.elf")) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any run reads it.
        std::ofstream(mPath, std::ios::binary)
            << ElfBuilder(kArm).entry(address).segment(address, kImage).build();
    }
    const std::string& path() const { return mPath; }

private:
    TemporaryDirectory mDirectory;
    std::string mPath;
};

// Runs a load against the simulator's port with the extra options appended; the 60-second timeout
// bounds a run that hangs.
ProgramRunner::Result load(const GdbServerSim& sim, const std::string& elf,
                           const std::vector<std::string>& extra) {
    std::vector<std::string> args{"load", elf, "--port", std::to_string(sim.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return ProgramRunner(VUK_GDB_PATH).timeout(std::chrono::seconds(60)).run(args);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The characters between "$" and "#" of every packet the client sent, as they went over the wire.
std::vector<std::string> wirePayloads(const std::string& raw) {
    std::vector<std::string> payloads;
    for (std::size_t start = raw.find('$'); start != std::string::npos; start = raw.find('$', start + 1)) {
        const std::size_t hash = raw.find('#', start);
        // An unfinished packet at the end of the capture ends the scan.
        if (hash == std::string::npos) {
            break;
        }
        payloads.push_back(raw.substr(start + 1, hash - start - 1));
        // Continuing from the '#' keeps the next search for '$' out of this packet;
        // acknowledgements and the checksum digits between packets are never taken.
        start = hash;
    }
    return payloads;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Matches by prefix alone, so any packet starting with X or M counts as a write here.
bool isWrite(const std::string& payload) {
    return startsWith(payload, "vFlashWrite:") || startsWith(payload, "X") || startsWith(payload, "M");
}

struct ChunkCase {
    std::string name;
    std::string chunkSize;
    unsigned packetSize;  // advertised; 0: none
    // flash selects kFlashBase and the vFlashWrite header length; rawWrites tells the server to
    // accept X writes.
    bool flash;
    bool rawWrites;
};

GdbSimOptions serverFor(const ChunkCase& c) {
    GdbSimOptions options;
    // Without flash the server has just one RAM region of 0x10000 bytes at kRamBase, enough for
    // the 10000-byte image.
    if (!c.flash) {
        options.regions = {{GdbSimRegion::Ram, kRamBase, 0x10000, 0}};
    }
    options.packetSize = c.packetSize;
    options.xWrites = c.rawWrites;
    // A packet that does not fit is lost, as with QEMU: the load then fails.
    options.dropOversized = true;
    return options;
}

class LoadChunks : public ::testing::TestWithParam<ChunkCase> {};

// Each write but the last fills the packet: one more byte, escaped or as two
// digits, would reach the PacketSize. None reaches it, and the target ends up
// holding the image.
TEST_P(LoadChunks, WritesFillButNeverReachThePacketSize) {
    const ChunkCase& c = GetParam();
    const std::uint32_t base = c.flash ? kFlashBase : kRamBase;
    ImageFile elf(base);
    GdbServerSim sim(serverFor(c));
    sim.start();
    ProgramRunner::Result r = load(sim, elf.path(), {"--chunk-size", c.chunkSize});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    std::vector<std::string> writes;
    for (const std::string& payload : wirePayloads(sim.rawReceived(0))) {
        // Every packet the client sent, not only writes, must stay below an advertised PacketSize.
        if (c.packetSize != 0) {
            EXPECT_LT(payload.size(), c.packetSize) << payload.substr(0, 40);
        }
        // When the server takes no X writes, X packets are not counted, leaving the M writes that
        // carried the image.
        if (isWrite(payload) && !(startsWith(payload, "X") && !c.rawWrites)) {
            writes.push_back(payload);
        }
    }
    // At least two writes, so that some write other than the last one gets checked.
    ASSERT_GT(writes.size(), 1u);
    const std::size_t header = c.flash ? kFlashWriteHeader : kMemoryWriteHeader;
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        if (c.packetSize != 0) {
            // Each data byte costs two characters, escaped or as hex, so a write may stop only
            // with fewer than two characters left: its size is P-2 or P-1. For FlashAutoSmall, P
            // is 256, so every earlier write holds 254 or 255 characters.
            EXPECT_GE(writes[i].size(), c.packetSize - 2) << "write " << i;
        } else {
            // Without a PacketSize the bounds match 32-byte chunks: hex M writes hold exactly 64
            // digits, X writes between 32 characters (nothing escaped) and 64 (everything
            // escaped).
            const std::size_t dataChars = writes[i].size() - header;
            EXPECT_GE(dataChars, c.rawWrites ? 32u : 64u) << "write " << i;
            EXPECT_LE(dataChars, 64u) << "write " << i;
        }
    }
    Bytes written;
    // Reads the simulated target's memory directly, so the result does not depend on the client's
    // own view of the load.
    ASSERT_TRUE(sim.target().read(base, kImage.size(), written));
    EXPECT_EQ(written, kImage);
}

// FixedLargerThanPacket asks for 4096-byte chunks against a 0x200 PacketSize, so the packet limit
// must win over the requested size.
INSTANTIATE_TEST_SUITE_P(PacketSizes, LoadChunks,
                         ::testing::Values(ChunkCase{"FlashAuto4K", "auto", 0x1000, true, true},
                                           ChunkCase{"FlashAutoSmall", "auto", 0x100, true, true},
                                           ChunkCase{"RawRamAuto", "auto", 0x200, false, true},
                                           ChunkCase{"HexRamAuto", "auto", 0x180, false, false},
                                           ChunkCase{"FixedLargerThanPacket", "4096", 0x200, true, true},
                                           ChunkCase{"AutoWithoutPacketSize", "auto", 0, false, true}),
                         [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

struct VerifyCase {
    std::string name;
    bool crc;
    bool corrupt;
};

class LoadVerify : public ::testing::TestWithParam<VerifyCase> {};

// A corrupted byte is named with its address and both values, and the target
// is never started; a correct download passes with or without "qCRC".
TEST_P(LoadVerify, ReadsBackBeforeStartingTheTarget) {
    const VerifyCase& c = GetParam();
    // Offset 0x1235 lies inside the 10000-byte image, so the corrupted address is one the load
    // writes.
    const std::uint32_t bad = kFlashBase + 0x1235;
    GdbSimOptions options;
    options.crc = c.crc;
    if (c.corrupt) {
        options.corruptFlashByte = bad;
    }
    ImageFile elf(kFlashBase);
    GdbServerSim sim(options);
    sim.start();
    ProgramRunner::Result r = load(sim, elf.path(), {"--chunk-size", "auto", "--verify"});

    bool crcAsked = false;
    bool started = false;
    std::size_t reads = 0;
    for (const std::string& packet : sim.packets()) {
        crcAsked = crcAsked || startsWith(packet, "qCRC:");
        started = started || packet == "c";
        // m packets are memory reads, the read-back path of verification.
        reads += startsWith(packet, "m") ? 1 : 0;
    }
    // qCRC is asked in all four cases, even when the server does not support it.
    EXPECT_EQ(crcAsked, true);
    if (c.corrupt) {
        // The simulator keeps the corrupted byte with its lowest bit flipped, so the message must
        // report expected ^ 1 as found.
        const unsigned expected = kImage[bad - kFlashBase];
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(
            contains(r.out, (boost::format("Verification failed at 0x%x: expected 0x%02x, found 0x%02x.\n") %
                             bad % expected % (expected ^ 1))
                                .str()))
            << r.out;
        // No "c" (continue) packet: a failed verification never starts the target.
        EXPECT_FALSE(started);
        // Even with a CRC server, a mismatch leads to reading memory back, which gives the byte
        // that the message names.
        EXPECT_GT(reads, 0u);
    } else {
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Verification passed.\n")) << r.out;
        EXPECT_TRUE(started);
        // A matching CRC needs no read-back.
        EXPECT_EQ(reads == 0, c.crc);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, LoadVerify,
                         ::testing::Values(VerifyCase{"Crc", true, false},
                                           VerifyCase{"ReadBack", false, false},
                                           VerifyCase{"CrcFindsCorruption", true, true},
                                           VerifyCase{"ReadBackFindsCorruption", false, true}),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) { return info.param.name; });

TEST(LoadSummary, FollowsProgrammingDoneWithBytesTimeAndRate) {
    ImageFile elf(kFlashBase);
    GdbServerSim sim;
    sim.start();
    ProgramRunner::Result r = load(sim, elf.path(), {"--chunk-size", "auto"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string start = "\nProgramming done.\nWrote 10000 bytes in ";
    const std::size_t at = r.out.find(start);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string rest = r.out.substr(at + start.size());
    double seconds = -1;
    double rate = -1;
    int used = 0;
    // %n stores the number of characters consumed and does not count toward sscanf's result, so 2
    // means both numbers were read.
    ASSERT_EQ(std::sscanf(rest.c_str(), "%lf s (%lf KiB/s)%n", &seconds, &rate, &used), 2) << rest;
    EXPECT_EQ(rest.substr(static_cast<std::size_t>(used)), ".\nHealthy exit.\n");
    // For "1.234 s" the first '.' is at 1 and the first space at 5: a distance of 4 means three
    // decimals.
    EXPECT_EQ(rest.find(' ') - rest.find('.'), 4u) << "three decimals: " << rest;
    EXPECT_GE(seconds, 0);
    EXPECT_GE(rate, 0);
}

// vuk-gdb with its standard error on a real pseudo-terminal of 100 columns.
struct TerminalRun {
    // -1 when the process did not exit normally.
    int exitCode = -1;
    int signal = 0;        // that ended it, if one did
    std::string terminal;  // what it wrote there
};

// With interruptAt, it gets SIGINT (as from Ctrl-C) once the terminal shows that text.
TerminalRun loadOnTerminal(const GdbServerSim& sim, const std::string& elf,
                           const std::vector<std::string>& extra, std::string interruptAt = std::string()) {
    TerminalRun run;
    // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal;
    // grantpt and unlockpt must come before the slave can be opened.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    // The size is set on the slave, and it is what the child reads as its terminal width.
    struct winsize size {};
    size.ws_col = 100;
    size.ws_row = 24;
    ::ioctl(slave, TIOCSWINSZ, &size);

    std::vector<std::string> args{VUK_GDB_PATH, "load", elf, "--port", std::to_string(sim.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    // argv points into the strings of args, which must stay alive until execv; building it before
    // fork leaves the child only redirection and exec to do.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only standard error goes to the terminal; input and output go to /dev/null, so the
        // terminal captures nothing but standard error.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    // The master reads until every holder of the terminal is gone (EIO), within a deadline.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        // A 100 ms poll timeout lets the loop recheck the deadline while the child writes nothing.
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        // Zero or an error, EIO once the child has exited and no copy of the slave is open, ends
        // reading.
        if (got <= 0) {
            break;
        }
        run.terminal.append(buffer, static_cast<std::size_t>(got));
        // SIGINT is sent once: clearing interruptAt keeps later output from sending it again.
        if (!interruptAt.empty() && contains(run.terminal, interruptAt)) {
            ::kill(child, SIGINT);
            interruptAt.clear();
        }
    }
    // Past the deadline the child is killed, so waitpid below cannot block forever.
    if (Clock::now() >= deadline) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    // A run ended by a signal gets exitCode -1 and its signal number; a normal exit gets signal 0.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}

// Carriage return and then the erase-to-end-of-line escape: four bytes that begin every redraw of
// the progress line.
const char* const kEraseLine = "\r\x1b[K";

TEST(LoadProgress, IsDrawnInPlaceOnATerminalAndClearedAtTheEnd) {
    ImageFile elf(kFlashBase);
    GdbServerSim sim;
    sim.start();
    TerminalRun run = loadOnTerminal(sim, elf.path(), {"--verify"});
    ASSERT_EQ(run.exitCode, 0) << run.terminal;
    // Each phase's line starts with kEraseLine; "Verify " appears because of --verify.
    for (const char* phase : {"Erase ", "Write ", "Verify "}) {
        EXPECT_TRUE(contains(run.terminal, kEraseLine + std::string(phase))) << phase;
    }
    EXPECT_TRUE(contains(run.terminal, "] 100% 10000/10000 bytes ")) << run.terminal;
    EXPECT_TRUE(contains(run.terminal, "KiB/s")) << run.terminal;
    // Not one newline: every update overwrites the same line.
    EXPECT_EQ(run.terminal.find('\n'), std::string::npos) << run.terminal;
    // Every line drawn stays shorter than the terminal, so it never wraps.
    std::size_t longest = 0;
    // A line runs from one kEraseLine to the next, or to the end of the output, minus kEraseLine's
    // own four bytes: with kEraseLine at 0 and the next at 90, the line has 86 characters.
    for (std::size_t at = run.terminal.find(kEraseLine); at != std::string::npos;) {
        const std::size_t next = run.terminal.find(kEraseLine, at + 1);
        longest = std::max(longest, (next == std::string::npos ? run.terminal.size() : next) - at - 4);
        at = next;
    }
    EXPECT_LT(longest, 100u);
    const std::string end = kEraseLine;
    ASSERT_GE(run.terminal.size(), end.size());
    // The output ends with kEraseLine, so the finished display leaves the line empty.
    EXPECT_EQ(run.terminal.substr(run.terminal.size() - end.size()), end);
}

TEST(LoadProgress, StaysOffWhenQuietOrNotOnATerminal) {
    ImageFile elf(kFlashBase);
    GdbServerSim sim;
    sim.start();
    // --quiet writes nothing at all to the terminal.
    TerminalRun quiet = loadOnTerminal(sim, elf.path(), {"--quiet"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.terminal, "");
    // With standard error not a terminal, nothing is written there either.
    ProgramRunner::Result piped = load(sim, elf.path(), {});
    EXPECT_EQ(piped.exitCode, 0) << piped.out << piped.err;
    EXPECT_EQ(piped.err, "");
}

// Ctrl-C in the middle: the progress line goes, one line says why the run
// ended, and the loader ends by the signal, as the shell expects.
TEST(LoadProgress, InterruptionErasesTheLineAndSaysSo) {
    ImageFile elf(kFlashBase);
    GdbSimOptions slow;
    // Each reply waits 5 ms, so the write phase lasts long enough to be interrupted.
    slow.replyDelayMs = 5;
    GdbServerSim sim(slow);
    sim.start();
    TerminalRun run = loadOnTerminal(sim, elf.path(), {}, kEraseLine + std::string("Write "));
    // The loader ends by SIGINT itself, not with an exit code.
    EXPECT_EQ(run.signal, SIGINT) << run.terminal;
    // The terminal turns each newline into carriage return and newline.
    const std::string end = kEraseLine + std::string("Interrupted.\r\n");
    ASSERT_GE(run.terminal.size(), end.size()) << run.terminal;
    EXPECT_EQ(run.terminal.substr(run.terminal.size() - end.size()), end) << run.terminal;
}

}  // namespace
