// vuk-gdb load --run with a real QEMU lm3s6965evb started through --server-cmd:
// the semihosting test firmware (examples/semihosting) talks to vuk-gdb with
// GDB File-I/O requests, and its exit code becomes ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vuk/testing/common/Loopback.h"
#include "vuk/testing/common/ProcessTable.h"
#include "vuk/testing/common/ProgramRunner.h"

namespace {

namespace fs = boost::filesystem;

// Directory of the semihosting test firmware, set at build time; each test appends "/" and an ELF
// name to it.
const std::string kFirmware = VUK_SEMIHOSTING_DIR;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The arguments of one run: QEMU paused with its GDB stub on a free port and
// semihosting through GDB, its UART on its standard output (relayed to ours).
struct QemuRun {
    // Chosen when the QemuRun is constructed, so each QemuRun has its own port, and vuk-gdb's
    // --port and QEMU's -gdb use the same one.
    unsigned short port = Loopback::freePort();

    // Appears on QEMU's command line, so ProcessTable::countWith can search for this string to
    // find a QEMU left behind by this run.
    std::string gdbAddress() const { return "tcp:127.0.0.1:" + std::to_string(port); }

    // The load command, with the whole QEMU command line passed as a single --server-cmd string;
    // -S keeps the CPU halted until vuk-gdb has programmed and started it, and `extra` goes after
    // everything else.
    std::vector<std::string> args(const std::string& elf, const std::vector<std::string>& extra) const {
        std::vector<std::string> all{
            "load",
            kFirmware + "/" + elf,
            "--nvic",
            "0x0",
            "--chunk-size",
            "auto",
            "--port",
            std::to_string(port),
            "--run",
            "--server-cmd",
            "qemu-system-arm -M lm3s6965evb -S -nographic -monitor none -gdb " + gdbAddress() +
                " -semihosting-config enable=on,target=gdb -serial stdio -kernel " + VUK_ERASED_FLASH};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // The 120-second limit applies to the whole vuk-gdb process, QEMU start and programming
    // included, not only to the firmware's run.
    ProgramRunner::Result run(const std::string& elf, const std::vector<std::string>& extra = {},
                              const std::string& input = "") const {
        return ProgramRunner(VUK_GDB_PATH)
            .input(input)
            .timeout(std::chrono::seconds(120))
            .run(args(elf, extra));
    }
};

// echo.elf exits with the number at the start of the line it reads: "0\n" gives 0 and "42 from the
// host\n" gives 42, so standard input reaches the target and its exit code comes back.
TEST(RunQemu, ExitCodesAndStandardInputPassThrough) {
    struct Case {
        std::string elf;
        std::string input;
        int exitCode;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"echo.elf", "0\n", 0, "line 1\nline 2\nline 3\ninput: 0\n"},
        {"echo.elf", "42 from the host\n", 42, "line 1\nline 2\nline 3\ninput: 42 from the host\n"},
        {"exit3.elf", "", 3, "line 1\n"},
        {"exit255.elf", "", 255, "line 1\n"},
    };
    for (const Case& c : cases) {
        // A new QemuRun for each case, so every case gets a fresh port and its own QEMU.
        QemuRun qemu;
        ProgramRunner::Result r = qemu.run(c.elf, {}, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.elf << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Programming done.\n")) << r.out;
        EXPECT_TRUE(contains(r.out, c.output)) << r.out;
        EXPECT_TRUE(contains(r.err, "The target exited with code " + std::to_string(c.exitCode) + ".\n"))
            << r.err;
        // No process still has this run's GDB address on its command line: QEMU ended together
        // with vuk-gdb.
        EXPECT_EQ(ProcessTable::countWith(qemu.gdbAddress()), 0);
    }
}

TEST(RunQemu, TenThousandLinesArriveInOrder) {
    QemuRun qemu;
    ProgramRunner::Result r = qemu.run("lines.elf");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int next = 1;
    while (std::getline(lines, line)) {
        // Only lines starting with "line " are checked, so loader messages mixed into standard
        // output do not break the count.
        if (line.compare(0, 5, "line ") == 0) {
            ASSERT_EQ(line, "line " + std::to_string(next)) << "after line " << next - 1;
            ++next;
        }
    }
    EXPECT_EQ(next, 10001);
}

TEST(RunQemu, TimeoutInterruptsALoopingFirmwareAndEndsQemu) {
    QemuRun qemu;
    // spin.elf never exits, so only --timeout ends the run; 124 is the exit code the test expects.
    ProgramRunner::Result r = qemu.run("spin.elf", {"--timeout", "2"});
    EXPECT_EQ(r.exitCode, 124) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Timed out; the target was interrupted.")) << r.err;
    EXPECT_EQ(ProcessTable::countWith(qemu.gdbAddress()), 0);
}

// On what the firmware writes through semihosting, and on its UART, which QEMU prints.
TEST(RunQemu, UntilMatchesSemihostingAndUartOutput) {
    // The first pattern is anchored to a whole semihosting line; in the second, "." matches any
    // character of the UART text that QEMU relays through its standard output.
    for (const std::string& pattern : {std::string("^line 2$"), std::string("uart re.dy")}) {
        QemuRun qemu;
        // --timeout 60 is only a safety net; the run should end on the match, with exit code 0.
        ProgramRunner::Result r = qemu.run("spin.elf", {"--until", pattern, "--timeout", "60"});
        EXPECT_EQ(r.exitCode, 0) << pattern << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "The output matched --until.")) << r.err;
        EXPECT_EQ(ProcessTable::countWith(qemu.gdbAddress()), 0);
    }
}

// vuk-gdb as the foreground process of a real terminal session: Ctrl-C typed
// on the terminal interrupts the target and ends the run, and QEMU with it.
TEST(RunQemu, CtrlCOnTheTerminalEndsTheRun) {
    QemuRun qemu;
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal;
    // only the child should have it.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied into a std::string now because ptsname returns a static buffer.
    const std::string slave = ::ptsname(master);
    std::vector<std::string> args = qemu.args("spin.elf", {});
    args.insert(args.begin(), VUK_GDB_PATH);
    // argv points into the strings in args, which must stay alive and unchanged until execv; it is
    // built before fork so the child does not allocate.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own, whose controlling terminal is the slave.
        ::setsid();
        // Standard input, output and error all become the terminal, so vuk-gdb sees a terminal and
        // Ctrl-C arrives through it.
        const int terminal = ::open(slave.c_str(), O_RDWR);
        ::dup2(terminal, 0);
        ::dup2(terminal, 1);
        ::dup2(terminal, 2);
        ::close(master);
        ::execv(VUK_GDB_PATH, argv.data());
        ::_exit(127);
    }
    std::string seen;
    bool typed = false;
    // poll waits at most 100 ms, so the 60-second deadline is checked even when the terminal is
    // quiet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t count = ::read(master, buffer, sizeof buffer);
            if (count <= 0) {
                break;  // the session's last process closed the terminal
            }
            seen.append(buffer, static_cast<std::size_t>(count));
        }
        if (!typed && contains(seen, "line 2")) {
            ASSERT_EQ(::write(master, "\x03", 1), 1);
            typed = true;
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(master);
    EXPECT_TRUE(typed) << seen;
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    // 130 is 128 plus SIGINT's number 2, the usual exit status for an interrupt.
    EXPECT_EQ(WEXITSTATUS(status), 130) << seen;
    EXPECT_TRUE(contains(seen, "Interrupted.")) << seen;
    EXPECT_EQ(ProcessTable::countWith(qemu.gdbAddress()), 0);
}

}  // namespace
