// vuk-gdb load --server-cmd with a real QEMU lm3s6965evb: the loader starts
// QEMU through its relay, programs the example firmware and leaves nothing
// running.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "vuk/testing/common/ProcessRunner.h"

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

// Running processes (zombies aside) whose command line contains the text.
int processesWith(const std::string& text) {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readFile(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) {
            continue;
        }
        if (readFile(entry.path() / "cmdline").find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

TEST(LoadRelayQemu, LoaderStartsQemuProgramsItAndLeavesNothingRunning) {
    // QEMU aborts when the emulated core locks up; no core file for that.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const fs::path directory = fs::temp_directory_path() / fs::unique_path("vuk-relay-qemu-%%%%%%%%");
    fs::create_directories(directory);
    const std::string port = std::to_string(freeLoopbackPort());
    const std::string gdb = "tcp:127.0.0.1:" + port;
    const std::string server = "qemu-system-arm -M lm3s6965evb -S -nographic -monitor none -gdb " + gdb +
                               " -serial 'file:" + (directory / "uart0.txt").string() + "' -kernel '" +
                               VUK_ERASED_FLASH + "'";
    ProcessRunner::Result r = ProcessRunner(VUK_GDB_PATH)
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
    EXPECT_EQ(processesWith(gdb), 0);
}

}  // namespace
