// vuk-gdb load --run, the real executable, against the simulated GDB server
// playing a target that makes File-I/O requests and ends with a stop reply.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vuk/testing/common/ProgramRunner.h"
#include "vuk/testing/common/TemporaryDirectory.h"
#include "vuk/testing/elf/ElfBuilder.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

// Raw target memory contents, as written into or read back from the simulated target.
typedef std::vector<std::uint8_t> Bytes;

// Where the simulated target keeps the data its requests point to.
const std::uint32_t kText = 0x20001000;
// kText, kBuffer and kPath appear in stop replies as the literal hex 20001000, 20002000 and
// 20003000.
const std::uint32_t kBuffer = 0x20002000;
// Path strings for file calls are placed from here on, each in its own 0x100-byte slot.
const std::uint32_t kPath = 0x20003000;
const std::uint32_t kSecondPath = 0x20003100;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A file call's path argument: pointer/length, the length counting the NUL.
std::string pathArgument(std::uint32_t address, const std::string& path) {
    // For example, pathArgument(0x20003000, "a.txt") gives "20003000/6": five characters plus the
    // NUL.
    char text[64];
    std::snprintf(text, sizeof text, "%x/%zx", address, path.size() + 1);
    return text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One run: the target's stop replies in order, memory it starts with, our
// arguments and standard input.
struct RunSetup {
    // Sent by the simulated server in turn; replies starting with F are File-I/O requests, and W,
    // X, T or S replies end or stop the run.
    std::vector<std::string> stopReplies;
    // Each string is written at its address before the server starts; it is not NUL-terminated
    // unless the string itself contains the NUL.
    std::map<std::uint32_t, std::string> memory;
    std::vector<std::string> args;
    std::string input;
    // Standard input stays open without data.
    bool openInput = false;
};

struct RunOutcome {
    ProgramRunner::Result result;
    // Our answers to the File-I/O requests, in order.
    std::vector<std::string> answers;
    // Every packet the simulated server received from vuk-gdb during the run.
    std::vector<std::string> packets;
};

class RunSim : public ::testing::Test {
protected:
    // Each test loads a minimal ARM ELF with one 4-byte segment at its entry address 0x20000000,
    // written once into the fixture's temporary directory.
    RunSim() {
        ElfBuilder elf(EM_ARM);
        elf.entry(0x20000000).segment(0x20000000, Bytes{0x01, 0x02, 0x03, 0x04});
        std::ofstream(mDirectory.file("app.elf"), std::ios::binary) << elf.build();
    }

    // `inspect` sees the server after the run; `options` may add faults.
    RunOutcome run(const RunSetup& setup, GdbSimOptions options = GdbSimOptions(),
                   const std::function<void(GdbServerSim&)>& inspect = nullptr) {
        // options is taken by value, so this overwrites the caller's stop replies only in the
        // copy.
        options.stopReplies = setup.stopReplies;
        GdbServerSim sim(options);
        for (const auto& block : setup.memory) {
            // EXPECT rather than ASSERT: a failed write marks the test as failed but the run still
            // goes ahead.
            EXPECT_TRUE(sim.target().write(block.first, bytes(block.second)));
        }
        sim.start();
        // setup.args go after --run, so a test can add run options such as --timeout or --json.
        std::vector<std::string> args{"load", mDirectory.file("app.elf"), "--port",
                                      std::to_string(sim.port()), "--run"};
        args.insert(args.end(), setup.args.begin(), setup.args.end());
        RunOutcome outcome;
        if (setup.openInput) {
            // Standard input from a FIFO that this process holds open: input that never comes.
            const std::string fifo = mDirectory.file("input");
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            // Opening the FIFO read-write here keeps a writer alive, so vuk-gdb's reads block
            // instead of seeing end of file.
            const int writer = ::open(fifo.c_str(), O_RDWR);
            // The shell gets the script, then VUK_GDB_PATH as $0 and the load arguments as "$@";
            // exec replaces the shell with vuk-gdb, so the exit code and output are vuk-gdb's own.
            args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" <\"" + fifo + "\"", VUK_GDB_PATH});
            outcome.result = ProgramRunner("/bin/sh").timeout(std::chrono::seconds(60)).run(args);
            ::close(writer);
        } else {
            outcome.result =
                ProgramRunner(VUK_GDB_PATH).input(setup.input).timeout(std::chrono::seconds(60)).run(args);
        }
        // Stopped before packets() is read, so the packet list is complete.
        sim.stop();
        outcome.packets = sim.packets();
        for (const std::string& packet : outcome.packets) {
            // The answers are the packets vuk-gdb sends that begin with 'F', in the order the
            // requests came.
            if (!packet.empty() && packet[0] == 'F') {
                outcome.answers.push_back(packet);
            }
        }
        if (inspect) {
            inspect(sim);
        }
        return outcome;
    }

    TemporaryDirectory mDirectory;
};

TEST_F(RunSim, ConsoleWritesGoToOurStreamsAndReadsComeFromOurInput) {
    RunSetup setup;
    setup.memory = {{kText, "to stdout\n"}, {kText + 0x100, "to stderr\n"}};
    setup.stopReplies = {"Fwrite,1,20001000,a", "Fwrite,2,20001100,a",      "Fread,0,20002000,40",
                         "Fisatty,1",           "Fgettimeofday,20003000,0", "W00"};
    setup.input = "typed\n";
    RunOutcome outcome = run(setup);
    EXPECT_EQ(outcome.result.exitCode, 0) << outcome.result.out << outcome.result.err;
    EXPECT_TRUE(contains(outcome.result.out, "Programming done.\n")) << outcome.result.out;
    EXPECT_TRUE(contains(outcome.result.out, "\nto stdout\n")) << outcome.result.out;
    EXPECT_TRUE(contains(outcome.result.err, "to stderr\nThe target exited with code 0.\n"))
        << outcome.result.err;
    // Each write answers with its byte count 0xa, the read with the 6 bytes of "typed\n", isatty
    // on descriptor 1 with 1, and gettimeofday with 0.
    EXPECT_EQ(outcome.answers, (std::vector<std::string>{"Fa", "Fa", "F6", "F1", "F0"}));
}

// With --json the target's writes are output events and the result carries its exit code.
TEST_F(RunSim, JsonRunGivesOutputEventsAndTheExitCode) {
    RunSetup setup;
    setup.memory = {{kText, "to stdout\n"}, {kText + 0x100, "to stderr\n"}};
    setup.stopReplies = {"Fwrite,1,20001000,a", "Fwrite,2,20001100,a", "W03"};
    setup.args = {"--json"};
    RunOutcome outcome = run(setup);
    EXPECT_EQ(outcome.result.exitCode, 3) << outcome.result.err;
    std::vector<std::string> events;
    std::string data;
    std::istringstream lines(outcome.result.out);
    for (std::string line; std::getline(lines, line);) {
        rapidjson::Document event;
        ASSERT_FALSE(event.Parse(line.c_str()).HasParseError()) << "not JSON: " << line;
        // Every line must be a JSON object with an "event" string; output events are joined as
        // stream:data in the order they arrived.
        events.push_back(event["event"].GetString());
        if (events.back() == "output") {
            data += std::string(event["stream"].GetString()) + ":" + event["data"].GetString();
        }
        if (events.back() == "result") {
            EXPECT_TRUE(event["ok"].GetBool()) << line;
            EXPECT_EQ(event["exitCode"].GetInt(), 3) << line;
        }
    }
    EXPECT_EQ(data, "stdout:to stdout\nstderr:to stderr\n");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "result");
    // Exactly one result event, and it is the last line.
    EXPECT_EQ(std::count(events.begin(), events.end(), "result"), 1);
}

TEST_F(RunSim, StopRepliesBecomeExitCodes) {
    struct Case {
        std::vector<std::string> stopReplies;
        std::vector<std::string> args;
        int exitCode;
        std::string report;
    };
    // W codes pass through as hex (ff gives 255), X09 gives 137 (128 plus signal 9), a T or S stop
    // gives 2, and an unknown reply gives 1; with --continue-on-stop the T05 is reported and the
    // run goes on to W07.
    const std::vector<Case> cases = {
        {{"W00"}, {}, 0, "The target exited with code 0."},
        {{"W03"}, {}, 3, "The target exited with code 3."},
        {{"Wff;process:1"}, {}, 255, "The target exited with code 255."},
        {{"X09"}, {}, 137, "The target was killed by SIGKILL."},
        {{"T05thread:01;"}, {}, 2, "The target stopped: SIGTRAP at PC 0x"},
        {{"S0b"}, {}, 2, "The target stopped: SIGSEGV at PC 0x"},
        {{"T05", "W07"}, {"--continue-on-stop"}, 7, "The target stopped: SIGTRAP at PC 0x"},
        {{"Q1"}, {}, 1, "The GDB server sent an unknown stop reply: Q1"},
    };
    for (const Case& c : cases) {
        RunSetup setup;
        setup.stopReplies = c.stopReplies;
        setup.args = c.args;
        RunOutcome outcome = run(setup);
        // The first stop reply names the case in failure messages.
        EXPECT_EQ(outcome.result.exitCode, c.exitCode) << c.stopReplies[0] << outcome.result.err;
        EXPECT_TRUE(contains(outcome.result.err, c.report)) << c.stopReplies[0] << ": " << outcome.result.err;
    }
}

// Without --host-dir the target reaches no host file, and never a shell.
TEST_F(RunSim, FileCallsAndSystemAreRefusedWithEperm) {
    RunSetup setup;
    setup.memory = {{kPath, std::string("a.txt") + '\0'}, {kSecondPath, std::string("b.txt") + '\0'}};
    const std::string path = pathArgument(kPath, "a.txt");
    // Flags 201 with mode 1a4 ask to create the file for writing, and "0/0" is a null command of
    // length zero; all seven requests are refused the same way.
    setup.stopReplies = {"Fopen," + path + ",0,0",
                         "Fopen," + path + ",201,1a4",
                         "Frename," + path + "," + pathArgument(kSecondPath, "b.txt"),
                         "Funlink," + path,
                         "Fstat," + path + ",20002000",
                         "Fsystem," + path,
                         "Fsystem,0/0",
                         "W00"};
    RunOutcome outcome = run(setup);
    EXPECT_EQ(outcome.result.exitCode, 0) << outcome.result.err;
    // Seven file and system requests, each answered F-1,1; only W00 is not counted.
    EXPECT_EQ(outcome.answers, std::vector<std::string>(7, "F-1,1"));
}

// Each is answered with an error, and the run goes on.
TEST_F(RunSim, MalformedRequestsAreAnsweredWithErrors) {
    // All requests go into one run in this order, and each answer is compared with the one at the
    // same index.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Fwrite,1,2000zz00,4", "F-1,16"},              // not hexadecimal
        {"Fwrite,1,2000fff0,100", "F-1,e"},             // beyond the end of RAM
        {"Fwrite,1,20001000,100000000", "F-1,16"},      // 4 GiB
        {"Fwrite,1,ffffff00,200", "F-1,e"},             // wraps around the address space
        {"Fwrite,1,20001000", "F-1,16"},                // an argument missing
        {"Fread,0,20002000,100000000", "F-1,16"},       // 4 GiB into the target
        {"Fwrite,7,20001000,4", "F-1,9"},               // no such descriptor
        {"Fread,1,20002000,4", "F-1,9"},                // reading standard output
        {"Fwrite,1,11112222333344445555,4", "F-1,16"},  // beyond 64 bits
        {"Ffrobnicate,1", "F-1,58"},                    // unknown call
        {"F,1,2", "F-1,16"},                            // no name
        {"Fclose,0", "F0"},                             // the console stays open
    };
    RunSetup setup;
    setup.memory = {{kText, "data"}};
    for (const auto& c : cases) {
        setup.stopReplies.push_back(c.first);
    }
    setup.stopReplies.push_back("W00");
    RunOutcome outcome = run(setup);
    EXPECT_EQ(outcome.result.exitCode, 0) << outcome.result.err;
    // Checked first, so the indexing below stays within both vectors.
    ASSERT_EQ(outcome.answers.size(), cases.size()) << outcome.result.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(outcome.answers[i], cases[i].second) << cases[i].first;
    }
}

TEST_F(RunSim, HostDirectoryHoldsTheTargetsFilesAndNothingOutsideIt) {
    TemporaryDirectory host;
    TemporaryDirectory outside;
    std::ofstream(outside.file("secret.txt")) << "secret";
    std::ofstream(host.file("in.txt")) << "inside";
    boost::filesystem::create_symlink(outside.file("secret.txt"), host.file("link-out"));
    boost::filesystem::create_symlink(outside.path(), host.file("dir-out"));
    boost::filesystem::create_symlink("in.txt", host.file("link-in"));

    // Each case: a path and the answer to opening it for reading.
    const std::vector<std::pair<std::string, std::string>> opens = {
        {"in.txt", "F3"},
        {"link-in", "F4"},
        {"../" + outside.path().filename().string() + "/secret.txt", "F-1,1"},
        {outside.file("secret.txt"), "F-1,1"},
        {"link-out", "F-1,1"},
        {"dir-out/secret.txt", "F-1,1"},
        {"missing.txt", "F-1,2"},
    };
    RunSetup setup;
    setup.args = {"--host-dir", host.path().string()};
    // Each open's path gets the next 0x100 slot from kPath, so link-out, the fifth entry, lands at
    // kPath + 0x400, where the final unlink reads it.
    std::uint32_t address = kPath;
    for (const auto& open : opens) {
        setup.memory[address] = open.first + '\0';
        setup.stopReplies.push_back("Fopen," + pathArgument(address, open.first) + ",0,0");
        address += 0x100;
    }
    // Create, write, close, rename, stat, read back, unlink.
    const std::uint32_t created = address;
    const std::uint32_t renamed = address + 0x100;
    setup.memory[created] = std::string("new.txt") + '\0';
    setup.memory[renamed] = std::string("moved.txt") + '\0';
    setup.memory[kText] = "written";
    // Descriptors 3 and 4 are still open, so both opens of the new file get 5; writing the 7 bytes
    // of "written" returns 7, lseek to offset 2 from the start returns 2, and the 0x10-byte read
    // returns the 5 bytes left.
    const std::vector<std::string> fileCalls = {
        "Fopen," + pathArgument(created, "new.txt") + ",601,1a4",  // O_CREAT|O_TRUNC|O_WRONLY, 0644
        "Fwrite,5,20001000,7",
        "Fclose,5",
        "Frename," + pathArgument(created, "new.txt") + "," + pathArgument(renamed, "moved.txt"),
        "Fstat," + pathArgument(renamed, "moved.txt") + ",20002000",
        "Fopen," + pathArgument(renamed, "moved.txt") + ",0,0",
        "Flseek,5,2,0",
        "Fread,5,20002100,10",
        "Fclose,5",
        "Funlink," + pathArgument(renamed, "moved.txt"),
        "Funlink," + pathArgument(kPath + 0x400, "link-out"),
    };
    setup.stopReplies.insert(setup.stopReplies.end(), fileCalls.begin(), fileCalls.end());
    setup.stopReplies.push_back("W00");

    Bytes status;
    Bytes readBack;
    // The callback runs after the run ends, while the simulated target's memory can still be read.
    RunOutcome outcome = run(setup, GdbSimOptions(), [&](GdbServerSim& sim) {
        // The 8 bytes at offset 28 of the stat buffer at kBuffer; 20002100 in the read request is
        // kBuffer + 0x100.
        EXPECT_TRUE(sim.target().read(kBuffer + 28, 8, status));
        EXPECT_TRUE(sim.target().read(kBuffer + 0x100, 5, readBack));
    });
    EXPECT_EQ(outcome.result.exitCode, 0) << outcome.result.err;
    std::vector<std::string> expected;
    for (const auto& open : opens) {
        expected.push_back(open.second);
    }
    const std::vector<std::string> fileAnswers = {"F5", "F7", "F0", "F0", "F0", "F5",
                                                  "F2", "F5", "F0", "F0", "F0"};
    expected.insert(expected.end(), fileAnswers.begin(), fileAnswers.end());
    EXPECT_EQ(outcome.answers, expected);
    // The stat result: big-endian, the size at byte 28.
    EXPECT_EQ(status, (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(readBack, bytes("itten"));
    EXPECT_FALSE(boost::filesystem::exists(host.file("moved.txt")));
    // The link went; what it pointed to stays.
    EXPECT_FALSE(boost::filesystem::is_symlink(host.file("link-out")));
    EXPECT_EQ(readFile(outside.file("secret.txt")), "secret");
}

// The target runs on and on: the interrupt stops it, and the run ends as timeout(1) does.
TEST_F(RunSim, TimeoutInterruptsTheTarget) {
    RunSetup setup;
    setup.memory = {{kText, "tick\n"}};
    // A single write request and no exit reply, so only the 0.5-second timeout can end the run.
    setup.stopReplies = {"Fwrite,1,20001000,5"};
    setup.args = {"--timeout", "0.5"};
    RunOutcome outcome = run(setup);
    EXPECT_EQ(outcome.result.exitCode, 124) << outcome.result.err;
    EXPECT_TRUE(contains(outcome.result.err, "Timed out; the target was interrupted.")) << outcome.result.err;
}

// A console read that waits for input the user never gives is cut short with the Ctrl-C flag.
TEST_F(RunSim, TimeoutDuringAConsoleReadAnswersWithTheCtrlCFlag) {
    RunSetup setup;
    // A read of 0x10 bytes from the console; openInput makes standard input a FIFO that never gets
    // data.
    setup.stopReplies = {"Fread,0,20002000,10"};
    setup.args = {"--timeout", "0.3"};
    setup.openInput = true;
    RunOutcome outcome = run(setup);
    EXPECT_EQ(outcome.result.exitCode, 124) << outcome.result.err;
    // The read is answered F-1,4 with the C flag, the only File-I/O answer of the run.
    EXPECT_EQ(outcome.answers, (std::vector<std::string>{"F-1,4,C"}));
}

TEST_F(RunSim, UntilEndsTheRunOnMatchingOutput) {
    RunSetup setup;
    setup.memory = {{kText, "boot\nTEST PASSED: 4 of 4\n"}};
    // The second write starts at kText + 5 and covers the 0x14 = 20 bytes of "TEST PASSED: 4 of
    // 4\n"; the pattern matches only in that write.
    setup.stopReplies = {"Fwrite,1,20001000,5", "Fwrite,1,20001005,14"};
    setup.args = {"--until", "PASSED: [0-9]+ of"};
    RunOutcome outcome = run(setup);
    EXPECT_EQ(outcome.result.exitCode, 0) << outcome.result.err;
    EXPECT_TRUE(contains(outcome.result.err, "The output matched --until.")) << outcome.result.err;
    // Both writes are answered (5 and 0x14 bytes) before the run ends on the match.
    EXPECT_EQ(outcome.answers, (std::vector<std::string>{"F5", "F14"}));
}

TEST_F(RunSim, ServerThatDiesMidRunEndsTheRunWithItsCause) {
    RunSetup setup;
    setup.memory = {{kText, "last words\n"}};
    setup.stopReplies = {"Fwrite,1,20001000,b"};
    GdbSimOptions options;
    // The fault fires when the server receives "Fb", the answer to the 11-byte write, so the text
    // is printed before the connection drops.
    options.faults = {{"Fb", GdbSimFault::Disconnect}};
    RunOutcome outcome = run(setup, options);
    EXPECT_EQ(outcome.result.exitCode, 1) << outcome.result.err;
    EXPECT_TRUE(contains(outcome.result.out, "last words\n"));
    EXPECT_TRUE(contains(outcome.result.err, "The run ended. The connection to the GDB server was lost"))
        << outcome.result.err;
}

// Refused before anything is sent to the server.
TEST_F(RunSim, BadRunOptionsAreRefusedBeforeConnecting) {
    // --run is part of each case because the arguments below leave it out; the --timeout cases
    // cover zero, negative, infinite and not-a-number values.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--run", "--until", "("}, "--until \"(\" is not a valid regular expression"},
        {{"--run", "--timeout", "0"}, "--timeout must be a positive number of seconds."},
        {{"--run", "--timeout", "-3"}, "--timeout must be a positive number of seconds."},
        {{"--run", "--timeout", "inf"}, "--timeout must be a positive number of seconds."},
        {{"--run", "--timeout", "nan"}, "--timeout must be a positive number of seconds."},
        {{"--timeout", "5"}, "--timeout needs --run."},
        {{"--until", "x"}, "--until needs --run."},
        {{"--run", "--host-dir", "/nonexistent/folder"}, "is not a folder."},
    };
    // One server for all cases: an empty packet list at the end shows that no case sent anything
    // to it.
    GdbServerSim sim;
    sim.start();
    for (const auto& c : cases) {
        std::vector<std::string> args{"load", mDirectory.file("app.elf"), "--port",
                                      std::to_string(sim.port())};
        args.insert(args.end(), c.first.begin(), c.first.end());
        ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH).timeout(std::chrono::seconds(60)).run(args);
        EXPECT_EQ(r.exitCode, 1) << c.second;
        EXPECT_TRUE(contains(r.err, c.second)) << r.err;
    }
    EXPECT_TRUE(sim.packets().empty());
}

}  // namespace
