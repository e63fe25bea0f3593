// vuk-gdb load --server-cmd with a real QEMU lm3s6965evb: the loader starts
// QEMU through its relay, programs the example firmware and leaves nothing
// running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "vuk/testing/common/ProcessTable.h"
#include "vuk/testing/common/ProgramRunner.h"

namespace {

namespace fs = boost::filesystem;

unsigned short freeLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// QEMU's command line on a free port, its UART going to a file in the directory.
std::string qemuCommand(const std::string& gdb, const fs::path& directory) {
    // QEMU aborts when the emulated core locks up; no core file for that.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    return "qemu-system-arm -M lm3s6965evb -S -nographic -monitor none -gdb " + gdb +
           " -serial 'file:" + (directory / "uart0.txt").string() + "' -kernel '" + VUK_ERASED_FLASH + "'";
}

TEST(LoadRelayQemu, LoaderStartsQemuProgramsItAndLeavesNothingRunning) {
    const fs::path directory = fs::temp_directory_path() / fs::unique_path("vuk-relay-qemu-%%%%%%%%");
    fs::create_directories(directory);
    const std::string port = std::to_string(freeLoopbackPort());
    const std::string gdb = "tcp:127.0.0.1:" + port;
    const std::string server = qemuCommand(gdb, directory);
    ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH)
                                  .timeout(std::chrono::seconds(120))
                                  .run({"load", VUK_EXAMPLE_ELF, "--port", port, "--nvic", "0x0",
                                        "--server-start-delay", "20000", "--server-cmd", server});
    const std::string uart = readFile(directory / "uart0.txt");
    fs::remove_all(directory);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Programming done.\nWrote "), std::string::npos) << r.out;
    const std::string end = " KiB/s).\nHealthy exit.\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), end.size())), end) << r.out;
    EXPECT_NE(uart.find("Image check passed: 1024 bytes.\n"), std::string::npos) << uart;
    EXPECT_EQ(ProcessTable::countWith(gdb), 0);
}

// Ctrl-Z and `fg` of the shell's job: loader and relay stop for seconds, the
// server (in its own group) runs on. A stopped process is not a dead one: the
// load goes on once they continue.
TEST(LoadRelayQemu, LoadSurvivesStoppingLoaderAndRelay) {
    namespace bp = boost::process;
    const fs::path directory = fs::temp_directory_path() / fs::unique_path("vuk-relay-qemu-%%%%%%%%");
    fs::create_directories(directory);
    const std::string port = std::to_string(freeLoopbackPort());
    const std::string gdb = "tcp:127.0.0.1:" + port;
    // setsid: the loader leads a group of its own, as a shell job does.
    bp::child loader(bp::search_path("setsid"), VUK_GDB_PATH, "load", VUK_EXAMPLE_ELF, "--port", port,
                     "--nvic", "0x0", "--server-start-delay", "20000", "--server-cmd",
                     qemuCommand(gdb, directory), bp::std_out > (directory / "out").string(),
                     bp::std_err > (directory / "err").string(), bp::std_in < bp::null);
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ProcessTable::countWith(gdb) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Well into the session: connected, and the link to the relay carries QEMU's output.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(-loader.id(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::kill(-loader.id(), SIGCONT);
    const bool ended = loader.wait_for(std::chrono::seconds(120));
    const std::string out = readFile(directory / "out");
    const std::string err = readFile(directory / "err");
    const std::string uart = readFile(directory / "uart0.txt");
    fs::remove_all(directory);
    ASSERT_TRUE(ended);
    EXPECT_EQ(loader.exit_code(), 0) << out << err;
    EXPECT_NE(out.find("Programming done.\n"), std::string::npos) << out << err;
    EXPECT_EQ(out.find("ipc_receive"), std::string::npos) << out;
    EXPECT_NE(uart.find("Image check passed: 1024 bytes.\n"), std::string::npos) << uart;
    EXPECT_EQ(ProcessTable::countWith(gdb), 0);
}

}  // namespace
