// vuk-gdb load --server-cmd with real processes: the loader starts its relay,
// the relay starts the server (the simulated GDB server behind a script that
// prints to both streams, or small shell servers), and nothing is left
// running afterwards, whichever process is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vuk/testing/common/Eventually.h"

namespace {

namespace bp = boost::process;
namespace fs = boost::filesystem;
namespace bip = boost::interprocess;

typedef std::chrono::steady_clock Clock;

const std::string kRamElf = std::string(VUK_FIXTURE_DIR) + "/ram40.elf";
const std::chrono::seconds kPatience(30);
// Longer than any test may take: a loader that waited for it did not fail at once.
const char* const kLongStartDelay = "600000";

unsigned short freeLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// One word for the server command, whatever it contains.
std::string quoted(const std::string& word) {
    std::string text = "'";
    for (char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& start) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(start, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> numbered(const char* format, int count) {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, format, i);
        lines.push_back(line);
    }
    return lines;
}

// Field of /proc/PID/stat after the command name: 0 is the state, 1 the parent.
std::string statField(int pid, int field) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return "";
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string value;
    for (int i = 0; i <= field; ++i) {
        fields >> value;
    }
    return value;
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool isGone(int pid) {
    const std::string state = statField(pid, 0);
    return state.empty() || state == "Z" || state == "X";
}

bool allGoneWithin(const std::vector<int>& pids, std::chrono::seconds limit) {
    return eventually([&] { return std::all_of(pids.begin(), pids.end(), isGone); }, limit,
                      std::chrono::milliseconds(20));
}

// Running processes of the process group.
std::vector<int> groupMembers(int group) {
    std::vector<int> members;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && !isGone(std::stoi(name)) &&
            statField(std::stoi(name), 2) == std::to_string(group)) {
            members.push_back(std::stoi(name));
        }
    }
    return members;
}

bool groupGoneWithin(int group, std::chrono::seconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!groupMembers(group).empty()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The process id a server wrote into a file, once it is there.
int pidFrom(const fs::path& file) {
    std::string text;
    const bool written = eventually(
        [&] {
            text = readFile(file);
            return endsWith(text, "\n");
        },
        kPatience, std::chrono::milliseconds(20));
    return written ? std::stoi(text) : 0;
}

bool segmentExists(const std::string& name) {
    struct stat status;
    return ::stat(("/dev/shm/" + name).c_str(), &status) == 0;
}

std::string channelOf(int loaderPid) { return "vuk-gdb-ipc-" + std::to_string(loaderPid); }

class TempDirectory {
public:
    TempDirectory() : mPath(fs::temp_directory_path() / fs::unique_path("vuk-relay-%%%%%%%%")) {
        fs::create_directories(mPath);
    }
    ~TempDirectory() {
        boost::system::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    fs::path operator/(const std::string& name) const { return mPath / name; }

private:
    fs::path mPath;
};

// vuk-gdb running in the background, its output going to files.
class Loader {
public:
    // In a process group of its own (as a shell job is) when ownGroup is set.
    explicit Loader(const std::vector<std::string>& args, bool ownGroup = false)
        : mChild(bp::exe = ownGroup ? bp::search_path("setsid").string() : std::string(VUK_GDB_PATH),
                 bp::args = withProgram(args, ownGroup), bp::std_out > (mDirectory / "out").string(),
                 bp::std_err > (mDirectory / "err").string(), bp::std_in < bp::null) {}
    ~Loader() {
        if (mChild.running()) {
            mChild.terminate();
        }
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    int pid() const { return mChild.id(); }
    bool endsWithin(std::chrono::seconds limit) { return mChild.wait_for(limit); }
    int exitCode() const { return mChild.exit_code(); }
    std::string out() const { return readFile(mDirectory / "out"); }
    std::string err() const { return readFile(mDirectory / "err"); }

private:
    // setsid runs the loader in its own process, as the leader of a new group.
    static std::vector<std::string> withProgram(std::vector<std::string> args, bool ownGroup) {
        if (ownGroup) {
            args.insert(args.begin(), VUK_GDB_PATH);
        }
        return args;
    }

    TempDirectory mDirectory;
    bp::child mChild;
};

std::vector<std::string> loadWithServer(const std::string& serverCommand, const std::string& startDelay,
                                        unsigned short port = freeLoopbackPort()) {
    return {"load",     kRamElf,        "--port",     std::to_string(port), "--server-start-delay",
            startDelay, "--server-cmd", serverCommand};
}

TEST(LoadRelay, ServerOutputArrivesLineByLineExactlyOnceAndTheServerEndsWithTheRun) {
    TempDirectory directory;
    const unsigned short port = freeLoopbackPort();
    const std::string server = quoted(VUK_NOISY_GDBSERVER) + " " + quoted(VUK_GDBSERVER_SIM_PATH) +
                               " 1400 140 " + quoted((directory / "server.pid").string()) + " --port " +
                               std::to_string(port) + " --ram 0:0x10000";
    Loader loader(loadWithServer(server, "20000", port));
    ASSERT_TRUE(loader.endsWithin(kPatience));
    const std::string out = loader.out();
    EXPECT_EQ(loader.exitCode(), 0) << out << loader.err();
    EXPECT_EQ(out.rfind("IPC adapter opened from parent process.\n", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "\n" + std::to_string(port) + "\n")) << out;
    // Relayed lines may come between the loader's own; all come before its last.
    EXPECT_TRUE(contains(out, "\nProgramming done.\n")) << out;
    EXPECT_TRUE(endsWith(out, "\nHealthy exit.\n")) << out;
    // About 20 kB in bursts, every line once and in order, on the stream it was written to.
    EXPECT_EQ(linesStartingWith(out, "out line "), numbered("out line %05d", 1400));
    EXPECT_EQ(linesStartingWith(out, "err line "), std::vector<std::string>());
    EXPECT_EQ(linesStartingWith(loader.err(), ""), numbered("err line %05d", 140));
    EXPECT_TRUE(isGone(pidFrom(directory / "server.pid")));
    EXPECT_FALSE(segmentExists(channelOf(loader.pid())));
}

// A server that keeps printing: every line it wrote before the loader finished
// is shown, without gaps, and the printer dies with the server's group.
TEST(LoadRelay, OutputWrittenUntilTheEndIsNotLost) {
    TempDirectory directory;
    const unsigned short port = freeLoopbackPort();
    const std::string ticker =
        "(i=0; while :; do i=$((i+1)); echo \"tick $i\"; sleep 0.01; done) & echo $! > " +
        quoted((directory / "ticker.pid").string()) + "; exec \"$0\" \"$@\"";
    const std::string server = "sh -c " + quoted(ticker) + " " + quoted(VUK_NOISY_GDBSERVER) + " " +
                               quoted(VUK_GDBSERVER_SIM_PATH) + " 0 0 " +
                               quoted((directory / "server.pid").string()) + " --port " +
                               std::to_string(port) + " --ram 0:0x10000";
    Loader loader(loadWithServer(server, "20000", port));
    ASSERT_TRUE(loader.endsWithin(kPatience));
    EXPECT_EQ(loader.exitCode(), 0) << loader.out() << loader.err();
    const std::vector<std::string> ticks = linesStartingWith(loader.out(), "tick ");
    ASSERT_FALSE(ticks.empty()) << loader.out();
    EXPECT_EQ(ticks, numbered("tick %d", static_cast<int>(ticks.size())));
    EXPECT_TRUE(allGoneWithin({pidFrom(directory / "ticker.pid"), pidFrom(directory / "server.pid")},
                              std::chrono::seconds(5)));
}

struct FailureCase {
    std::string name;
    std::string serverCommand;
    std::string err;  // all of standard error
};

class LoadRelayFailure : public ::testing::TestWithParam<FailureCase> {};

// Each fails at once (the start delay would outlast the test) and says why.
TEST_P(LoadRelayFailure, ServerThatCannotRunFailsTheRunAtOnce) {
    Loader loader(loadWithServer(GetParam().serverCommand, kLongStartDelay));
    ASSERT_TRUE(loader.endsWithin(kPatience));
    EXPECT_EQ(loader.exitCode(), 1);
    EXPECT_EQ(loader.out(), "IPC adapter opened from parent process.\nUnable to connect.\nHealthy exit.\n");
    EXPECT_EQ(loader.err(), GetParam().err);
    EXPECT_FALSE(segmentExists(channelOf(loader.pid())));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LoadRelayFailure,
    ::testing::Values(FailureCase{"NotExecutable", "/dev/null",
                                  "Unable to start GDB server. '/dev/null': Permission denied.\n"},
                      FailureCase{"ExitsWithFailure", R"(sh -c 'echo "cannot  bind" >&2; exit 3')",
                                  "cannot  bind\nGDB server exited with status 3.\n"},
                      FailureCase{"KilledBySignal", "sh -c 'kill -SEGV $$'",
                                  "GDB server was killed by signal 11.\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct RefusalCase {
    std::string name;
    std::vector<std::string> args;  // after the ELF file
    std::string out;
    std::string err;  // all of standard error
};

class LoadRelayRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each is refused with its reason; what can be told beforehand is told before
// anything starts.
TEST_P(LoadRelayRefusal, BadServerOptionsAreRefusedWithTheReason) {
    std::vector<std::string> args{"load", kRamElf};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Loader loader(args);
    ASSERT_TRUE(loader.endsWithin(kPatience));
    EXPECT_EQ(loader.exitCode(), 1);
    EXPECT_EQ(loader.out(), GetParam().out);
    // The reason, then the loader's own summary of the failure.
    EXPECT_EQ(loader.err(), GetParam().err + "Unable to start the GDB server.\n");
    EXPECT_FALSE(segmentExists(channelOf(loader.pid())));
}

const std::string kStarted = "IPC adapter opened from parent process.\n";

INSTANTIATE_TEST_SUITE_P(
    Options, LoadRelayRefusal,
    ::testing::Values(
        RefusalCase{"EmptyCommand",
                    {"--server-cmd", ""},
                    "",
                    "Unable to start GDB server. The server command is empty.\n"},
        RefusalCase{"BlankCommand",
                    {"--server-cmd", "  "},
                    "",
                    "Unable to start GDB server. The server command is empty.\n"},
        RefusalCase{"UnterminatedQuote",
                    {"--server-cmd", "qemu-system-arm -M 'lm3s6965evb"},
                    "",
                    "Unable to start GDB server. Unterminated quote in the server command.\n"},
        RefusalCase{"NotOnPath",
                    {"--server-cmd", "no-such-gdb-server --port 3333"},
                    "",
                    "Unable to start GDB server. 'no-such-gdb-server' not found on PATH.\n"},
        RefusalCase{"Folder",
                    {"--server-cmd", "/tmp --port 3333"},
                    "",
                    "Unable to start GDB server. '/tmp' is a folder, not a program.\n"},
        RefusalCase{"NegativeStartDelay",
                    {"--server-cmd", "true", "--server-start-delay", "-1"},
                    "",
                    "--server-start-delay must not be negative.\n"},
        // Short enough for the loader's own exec, too long once the relay's option name is added.
        RefusalCase{
            "TooLongForExec",
            {"--server-cmd", "true " + std::string(131060, 'x')},
            kStarted,
            "The server command is too long to start (131065 bytes with its environment are more than "
            "the system passes to a program).\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

struct OutputCase {
    std::string name;
    std::string wrapper;  // sh -c script that ends up running "$0" "$@", the simulated server
    std::string outLine;  // a whole line that standard output must hold once
    std::string errEnd;   // what standard error ends with
};

class LoadRelayOutput : public ::testing::TestWithParam<OutputCase> {};

// Output that a server writes at its very end reaches the loader, ended like a line.
TEST_P(LoadRelayOutput, LastOutputOfTheServerIsDelivered) {
    TempDirectory directory;
    const unsigned short port = freeLoopbackPort();
    const std::string server = "sh -c " + quoted(GetParam().wrapper) + " " + quoted(VUK_NOISY_GDBSERVER) +
                               " " + quoted(VUK_GDBSERVER_SIM_PATH) + " 0 0 " +
                               quoted((directory / "server.pid").string()) + " --port " +
                               std::to_string(port) + " --ram 0:0x10000";
    Loader loader(loadWithServer(server, "20000", port));
    ASSERT_TRUE(loader.endsWithin(kPatience));
    const std::string out = loader.out();
    EXPECT_EQ(loader.exitCode(), 0) << out << loader.err();
    EXPECT_EQ(linesStartingWith(out, GetParam().outLine), std::vector<std::string>{GetParam().outLine})
        << out;
    EXPECT_TRUE(endsWith(out, "\nHealthy exit.\n")) << out;
    EXPECT_TRUE(endsWith(loader.err(), GetParam().errEnd)) << loader.err();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LoadRelayOutput,
    ::testing::Values(
        OutputCase{"WithoutFinalNewline",
                   "trap 'printf \"no newline\"; printf half >&2; exit 0' TERM; \"$0\" \"$@\" & wait",
                   "no newline", "half\n"},
        OutputCase{"AfterBeingToldToStop",
                   "trap 'echo last words; echo last error >&2; exit 0' TERM; \"$0\" \"$@\" & wait",
                   "last words", "last error\n"}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// A run whose server never listens and has a process of its own in its group:
// the loader keeps trying to connect until one of the processes is killed.
class StubbornRun {
public:
    explicit StubbornRun(bool ownGroup = false)
        : mLoader(
              loadWithServer(
                  "sh -c " +
                      quoted("echo $$ > " + quoted((mDirectory / "server.pid").string()) +
                             "; (sleep 1000 & echo $! > " + quoted((mDirectory / "grandchild.pid").string()) +
                             "; wait) & echo $! > " + quoted((mDirectory / "child.pid").string()) + "; wait"),
                  kLongStartDelay),
              ownGroup),
          mServer(pidFrom(mDirectory / "server.pid")),
          mChild(pidFrom(mDirectory / "child.pid")),
          mGrandchild(pidFrom(mDirectory / "grandchild.pid")),
          mRelay(mServer > 0 ? std::stoi(statField(mServer, 1)) : 0),
          mGroup(mServer > 0 ? std::stoi(statField(mServer, 2)) : 0) {}

    bool started() const {
        return mServer > 0 && mChild > 0 && mGrandchild > 0 &&
               std::stoi(statField(mRelay, 1)) == mLoader.pid();
    }
    Loader& loader() { return mLoader; }
    int relay() const { return mRelay; }
    // The server's process group.
    int group() const { return mGroup; }
    std::vector<int> serverProcesses() const { return {mServer, mChild, mGrandchild}; }

private:
    TempDirectory mDirectory;
    Loader mLoader;
    const int mServer;
    const int mChild;
    const int mGrandchild;
    const int mRelay;
    const int mGroup;
};

TEST(LoadRelayKilled, KillingTheRelayEndsServerAndRunAtOnce) {
    StubbornRun run;
    ASSERT_TRUE(run.started());
    ::kill(run.relay(), SIGKILL);
    EXPECT_TRUE(allGoneWithin(run.serverProcesses(), std::chrono::seconds(5)));
    ASSERT_TRUE(run.loader().endsWithin(kPatience));
    EXPECT_EQ(run.loader().exitCode(), 1);
    EXPECT_TRUE(contains(run.loader().err(), "GDB server relay ended unexpectedly (signal 9).\n"))
        << run.loader().err();
    EXPECT_TRUE(endsWith(run.loader().out(), "Unable to connect.\nHealthy exit.\n")) << run.loader().out();
}

TEST(LoadRelayKilled, KillingTheLoaderEndsRelayAndServer) {
    StubbornRun run;
    ASSERT_TRUE(run.started());
    ::kill(run.loader().pid(), SIGKILL);
    std::vector<int> processes = run.serverProcesses();
    processes.push_back(run.relay());
    EXPECT_TRUE(allGoneWithin(processes, std::chrono::seconds(5)));
    EXPECT_FALSE(segmentExists(channelOf(run.loader().pid())));
}

// The whole job at once, as `kill -9 %1` does: loader and relay can stop
// nothing, and still no process of the server's group runs on.
TEST(LoadRelayKilled, KillingTheLoadersGroupEndsTheServersGroup) {
    StubbornRun run(true);
    ASSERT_TRUE(run.started());
    ASSERT_EQ(statField(run.relay(), 2), std::to_string(run.loader().pid()));
    ::kill(-run.loader().pid(), SIGKILL);
    ASSERT_NE(run.group(), run.loader().pid());
    EXPECT_TRUE(groupGoneWithin(run.group(), std::chrono::seconds(2))) << groupMembers(run.group()).size();
    EXPECT_TRUE(allGoneWithin(run.serverProcesses(), std::chrono::seconds(2)));
}

// Left by a loader killed before its relay attached: removed by the next run.
// One of a loader that still runs is not touched.
TEST(LoadRelay, SegmentsOfLoadersThatAreGoneAreRemovedAtStart) {
    bp::child finished("/bin/true");
    finished.wait();
    const std::vector<std::string> stale{channelOf(finished.id())};
    const std::string live = channelOf(::getpid());
    for (const std::string& name : {stale[0], live}) {
        bip::shared_memory_object segment(bip::create_only, name.c_str(), bip::read_write,
                                          bip::permissions(0600));
    }
    Loader loader(loadWithServer("sh -c 'exit 3'", kLongStartDelay));
    ASSERT_TRUE(loader.endsWithin(kPatience));
    EXPECT_FALSE(segmentExists(stale[0]));
    EXPECT_TRUE(segmentExists(live));
    bip::shared_memory_object::remove(live.c_str());
}

TEST(LoadRelay, RelayModeWithoutALoaderFails) {
    Loader relay({"load", "--process=true", "--ipc-port=vuk-gdb-ipc-nobody"});
    ASSERT_TRUE(relay.endsWithin(kPatience));
    EXPECT_EQ(relay.exitCode(), 1);
    EXPECT_EQ(relay.out().rfind("Unable to open IPC port as client. Unable to open shared memory (", 0), 0u)
        << relay.out();
}

}  // namespace
