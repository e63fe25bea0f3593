#include "vuk/testing/qemu/QemuTarget.h"

#include <sys/resource.h>

#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "vuk/testing/common/Eventually.h"
#include "vuk/testing/common/Loopback.h"

namespace bp = boost::process;

QemuTarget::QemuTarget(const std::string& kernel) {
    // The port was free a moment ago; QEMU fails to start if another process
    // took it meanwhile, and then gets another one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start(kernel)) {
            return;
        }
    }
    throw std::runtime_error("QEMU did not start listening for GDB");
}

QemuTarget::~QemuTarget() {
    if (mQemu && mQemu->running()) {
        mQemu->terminate();
    }
}

bool QemuTarget::start(const std::string& kernel) {
    mPort = Loopback::freePort();
    const std::string gdb = "tcp:127.0.0.1:" + std::to_string(mPort);
    const std::string serial = "file:" + mDirectory.file("uart0.txt");
    // QEMU aborts when the emulated core locks up; no core file for that.
    auto noCoreDumps = bp::extend::on_exec_setup = [](auto&) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    };
    mQemu = std::make_unique<bp::child>(bp::search_path("qemu-system-arm"),
                                        bp::args({"-M", "lm3s6965evb", "-S", "-nographic", "-monitor", "none",
                                                  "-gdb", gdb, "-serial", serial, "-kernel", kernel}),
                                        bp::std_out > bp::null, bp::std_err > mDirectory.file("qemu.log"),
                                        bp::std_in < bp::null, noCoreDumps);
    if (waitUntilListening()) {
        return true;
    }
    if (mQemu->running()) {
        mQemu->terminate();
    }
    mQemu->wait();
    return false;
}

// A connection that opens and closes while the machine is paused leaves it
// paused, so probing is safe. QEMU offers no readiness signal but the port.
bool QemuTarget::waitUntilListening() {
    return eventually([&] { return !mQemu->running() || Loopback::acceptsConnections(mPort); },
                      std::chrono::seconds(20), std::chrono::milliseconds(20)) &&
           mQemu->running();
}

std::string QemuTarget::uartOutput() const {
    std::ifstream file(mDirectory.file("uart0.txt"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool QemuTarget::waitForUart(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return uartOutput().find(text) != std::string::npos; }, limit,
                      std::chrono::milliseconds(50));
}
