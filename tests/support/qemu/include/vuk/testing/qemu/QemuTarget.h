#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vuk/testing/common/TemporaryDirectory.h"

namespace boost {
namespace process {
class child;
}
}  // namespace boost

// A real QEMU lm3s6965evb, started paused with its GDB stub on a free loopback
// port and killed (by its process id) on destruction. The emulated UART0 goes
// to a file. One instance serves one GDB session: QEMU accepts a second
// connection but never serves it.
class QemuTarget {
public:
    // Starts QEMU with `kernel` as the initial flash contents and returns once
    // its GDB port accepts connections; throws std::runtime_error otherwise.
    explicit QemuTarget(const std::string& kernel);
    ~QemuTarget();
    QemuTarget(const QemuTarget&) = delete;
    QemuTarget& operator=(const QemuTarget&) = delete;

    int port() const { return mPort; }
    std::string uartOutput() const;
    // Waits until the UART output contains `text`; false after `limit`.
    bool waitForUart(const std::string& text, std::chrono::milliseconds limit) const;

private:
    bool start(const std::string& kernel);
    bool waitUntilListening();

    TemporaryDirectory mDirectory;
    std::unique_ptr<boost::process::child> mQemu;
    unsigned short mPort = 0;
};
