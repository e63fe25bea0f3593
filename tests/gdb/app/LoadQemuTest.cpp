// vuk-gdb load against a real target: QEMU's lm3s6965evb and its GDB stub.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vuk/testing/common/ProgramRunner.h"
#include "vuk/testing/qemu/QemuTarget.h"

namespace {

class LoadQemu : public ::testing::TestWithParam<std::vector<std::string>> {};

// The default 32-byte writes, and writes sized by the stub's PacketSize with a read-back.
TEST_P(LoadQemu, ExampleFirmwareIsProgrammedStartedAndPrintsOnItsUart) {
    QemuTarget qemu(VUK_ERASED_FLASH);
    std::vector<std::string> args{"load", VUK_EXAMPLE_ELF, "--port", std::to_string(qemu.port()), "--nvic",
                                  "0x0"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH).timeout(std::chrono::seconds(120)).run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // QEMU offers no memory map: the image is written as memory.
    EXPECT_NE(r.out.find("Unable to obtain memory-map - assuming all RAM.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NVIC configured to 0x0\nNVIC offsets 0 and 1:\n- 0x20010000\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Programming done.\nWrote "), std::string::npos) << r.out;
    const std::string end = " KiB/s).\nHealthy exit.\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), end.size())), end) << r.out;
    EXPECT_TRUE(qemu.waitForUart("Image check", std::chrono::seconds(30))) << qemu.uartOutput();
    EXPECT_EQ(qemu.uartOutput(),
              "Hello from the vuk example firmware on lm3s6965evb.\nImage check passed: 1024 bytes.\n");
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, LoadQemu,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--chunk-size", "auto", "--verify"}));

}  // namespace
