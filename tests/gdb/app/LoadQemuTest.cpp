// vuk-gdb load against a real target: QEMU's lm3s6965evb and its GDB stub.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vuk/testing/common/ProcessRunner.h"
#include "vuk/testing/qemu/QemuTarget.h"

namespace {

TEST(LoadQemu, ExampleFirmwareIsProgrammedStartedAndPrintsOnItsUart) {
    QemuTarget qemu(VUK_ERASED_FLASH);
    ProcessRunner::Result r =
        ProcessRunner(VUK_GDB_PATH)
            .timeout(std::chrono::seconds(120))
            .run({"load", VUK_EXAMPLE_ELF, "--port", std::to_string(qemu.port()), "--nvic", "0x0"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // QEMU offers no memory map: the image is written as memory.
    EXPECT_NE(r.out.find("Unable to obtain memory-map - assuming all RAM.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NVIC configured to 0x0\nNVIC offsets 0 and 1:\n- 0x20010000\n"), std::string::npos)
        << r.out;
    const std::string end = "Programming done.\nHealthy exit.\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), end.size())), end) << r.out;
    EXPECT_TRUE(qemu.waitForUart("Image check", std::chrono::seconds(30))) << qemu.uartOutput();
    EXPECT_EQ(qemu.uartOutput(),
              "Hello from the vuk example firmware on lm3s6965evb.\nImage check passed: 1024 bytes.\n");
}

}  // namespace
