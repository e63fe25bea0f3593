/*
 * Runs the executable at VUK_GDB_PATH through ProgramRunner and checks exit code, standard output
 * and standard error for a table of command lines. It then checks the content of the help text,
 * the build time on its first line under two TZ values, and a failing load given --debug. The last
 * test calls buildStampTime in this process after setting TZ to UTC, so its epoch seconds do not
 * depend on the machine's zone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuk/gdb/app/BuildTime.h"
#include "vuk/testing/common/ProgramRunner.h"

namespace {

// One command line and the answer it must get: stdoutHas only has to occur somewhere in standard
// output (an empty one always does), while stderrIs is compared whole unless it is "*".
struct CommandLineCase {
    std::vector<std::string> args;
    int exitCode;
    std::string stdoutHas;
    std::string stderrIs;  // whole standard error; "*" checks only that it starts with "Exception: "
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, PrintsMessageAndExitCode) {
    const CommandLineCase& c = GetParam();
    ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH).run(c.args);
    // Both streams are printed on failure, since the reason for a wrong exit code may be in
    // either.
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << r.out;
    if (c.stderrIs == "*") {
        // rfind from position 0 can only match at the start, so this is a prefix check.
        EXPECT_EQ(r.err.rfind("Exception: ", 0), 0u) << r.err;
        // The first newline must be the last character: standard error is exactly one line; an
        // error with no newline gives npos and fails.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
        EXPECT_EQ(r.err, c.stderrIs);
    }
}

// Only the start of the first help line; the build time after the parenthesis varies with the
// build and the zone.
const char* const kHelpStart = "GDB client v2.4.0 (";

// Help given first or after the command succeeds, while options before the command word, an
// unknown option or command, and a command set through --command= are refused with one fixed line;
// errors in the load command's own arguments end in a one-line exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{{}, 1, "", "Don't know what to do. Try --help.\n"},
        CommandLineCase{{"--help"}, 0, kHelpStart, ""},
        CommandLineCase{{"load", "--help"}, 0, kHelpStart, ""},
        CommandLineCase{{"--port", "3333", "load", "app.elf"}, 1, "", "Invalid command syntax.\n"},
        CommandLineCase{{"--help", "load"}, 1, "", "Invalid command syntax.\n"},
        CommandLineCase{{"--frobnicate", "load", "app.elf"}, 1, "", "Invalid command syntax.\n"},
        CommandLineCase{{"flash", "app.elf"}, 1, "", "Invalid command: flash\n"},
        CommandLineCase{{"--command=flash"}, 1, "", "Invalid command: flash\n"},
        CommandLineCase{{"load", "a.elf", "b.elf"}, 1, "", "*"},
        CommandLineCase{{"load", "app.elf", "--frobnicate"}, 1, "", "*"},
        CommandLineCase{{"load", "app.elf", "--port", "abc"}, 1, "", "*"},
        CommandLineCase{{"load", "app.elf", "--port", "1", "--port", "2"}, 1, "", "*"}));

TEST(CommandLineHelp, ShowsVersionLineAndBothGroupsWithoutHiddenOptions) {
    ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH).run({"--help"});
    ASSERT_EQ(r.exitCode, 0);
    const std::string& out = r.out;
    EXPECT_EQ(out.rfind("GDB client v2.4.0 (", 0), 0u);
    EXPECT_NE(out.find(").\nGeneral options:\n  --help"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nvuk-gdb load [options] <binary file>\noptions:\n"), std::string::npos) << out;
    // Each shown option with its default, in the form the help text prints it.
    for (const char* option : {"--endian arg (=little)", "--lausize arg (=1)", "--url arg (=127.0.0.1)",
                               "--port arg (=3334)", "--nvic arg", "--server-cmd arg",
                               "--server-start-delay arg (=1000)", "server startup delay [ms]"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
    // Hidden options must not appear anywhere in the help.
    for (const char* hidden : {"--bin", "--process", "--ipc-port", "--debug", "--dummy", "--command"}) {
        EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
    }
    // The help ends with an empty line.
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST(CommandLineHelp, BuildTimeFollowsTheTimeZone) {
    // TZ is set only in the child's environment; the help line renders the same build stamp in
    // that zone, so the two runs differ in the hour.
    ProgramRunner::Result utc = ProgramRunner(VUK_GDB_PATH).env("TZ", "UTC").run({"--help"});
    EXPECT_EQ(utc.out.rfind("GDB client v2.4.0 (2026-Sep-24 18:19:45).\n", 0), 0u) << utc.out;
    ProgramRunner::Result berlin = ProgramRunner(VUK_GDB_PATH).env("TZ", "Europe/Berlin").run({"--help"});
    EXPECT_EQ(berlin.out.rfind("GDB client v2.4.0 (2026-Sep-24 16:19:45).\n", 0), 0u) << berlin.out;
}

TEST(CommandLineLoad, DebugIsAcceptedAndAFailedRunStillEndsHealthy) {
    ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH).run({"load", "app.elf", "--debug"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.find("Exception"), std::string::npos) << r.err;
    // "Healthy exit.\n" is 14 characters: the run fails with exit code 1 yet prints no exception
    // and still ends with its normal last line.
    EXPECT_EQ(r.out.substr(r.out.size() - 14), "Healthy exit.\n") << r.out;
}

TEST(BuildTime, ConvertsCompilerStampsInLocalTime) {
    // setenv and tzset make local time UTC for this process, which the expected values below
    // assume; "Jan  1" is the space-padded day form that compiler date stamps use.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(buildStampTime("Sep 24 2026", "18:19:45"), 1790273985);
    EXPECT_EQ(buildStampTime("Jan  1 1970", "00:00:00"), 0);
    EXPECT_EQ(buildStampTime("Dec 31 1999", "23:59:59"), 946684799);
}

}  // namespace
