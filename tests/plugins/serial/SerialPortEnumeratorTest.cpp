/*
 * Checks serial port discovery over a temporary tree laid out like /dev, the udev by-id link
 * directory and /sys/class/tty, given to the enumerator as three roots. enumerate lists the by-id
 * links first and then the hardware ttys that no link covers. stableNameFor maps any path to the
 * by-id link of the same device.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SerialPortEnumerator.h"
#include "vuk/testing/common/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

// A prepared tree in the layout of /dev, /dev/serial/by-id and /sys/class/tty.
class PortTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "tty0"}) {
            addDevice(node);
        }
        fs::create_directories(byId());
        // One relative and one absolute link, so both kinds must resolve to their device.
        fs::create_symlink("../../ttyUSB1", byId() + "/usb-FTDI_B-if00-port0");
        fs::create_symlink(dev() + "/ttyACM0", byId() + "/usb-Arduino_A-if00");
        // Hardware behind a tty shows as a device entry; UART slots without a
        // chip report type 0; consoles have no device.
        for (const char* tty : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "ttyUSB9"}) {
            // ttyUSB9 has a sys entry but no /dev node, so it must not be listed.
            fs::create_directories(sys() + "/" + tty + "/device");
        }
        std::ofstream(sys() + "/ttyS0/type") << "4\n";
        std::ofstream(sys() + "/ttyS1/type") << "0\n";
        fs::create_directories(sys() + "/tty0");
    }

    void addDevice(const std::string& name) {
        fs::create_directories(dev());
        std::ofstream(dev() + "/" + name).put('\0');
    }
    std::string dev() const { return mRoot + "/dev"; }
    std::string byId() const { return mRoot + "/dev/serial/by-id"; }
    std::string sys() const { return mRoot + "/sys/class/tty"; }
    SerialPortEnumerator enumerator() const { return SerialPortEnumerator(byId(), sys(), dev()); }

    TemporaryDirectory mDir;
    // Built from mDir, which works because mDir is declared first and so is constructed first.
    const std::string mRoot = mDir.path().string();
};

TEST_F(PortTreeTest, StableNamesComeFirstThenHardwareTtysTheyDoNotCoverEachSorted) {
    std::vector<std::string> ports{"stale"};
    ASSERT_TRUE(enumerator().enumerate(ports));
    // ttyUSB1 and ttyACM0 appear only through their links. ttyS1 reports type 0, tty0 has no
    // device and ttyUSB9 no node. The stale entry is replaced, not appended to.
    const std::vector<std::string> expected{byId() + "/usb-Arduino_A-if00", byId() + "/usb-FTDI_B-if00-port0",
                                            dev() + "/ttyS0", dev() + "/ttyUSB0"};
    EXPECT_EQ(expected, ports);
}

TEST_F(PortTreeTest, WithoutUdevLinksTheHardwareTtysAreListed) {
    fs::remove_all(byId());
    std::vector<std::string> ports;
    ASSERT_TRUE(enumerator().enumerate(ports));
    // Without links, ttyUSB1 and ttyACM0 show as plain nodes, sorted with the rest.
    const std::vector<std::string> expected{dev() + "/ttyACM0", dev() + "/ttyS0", dev() + "/ttyUSB0",
                                            dev() + "/ttyUSB1"};
    EXPECT_EQ(expected, ports);
}

TEST_F(PortTreeTest, NothingReadableGivesAnEmptyListAndFalse) {
    std::vector<std::string> ports{"stale"};
    // Both the link root and the sys root are missing, yet the list is still cleared.
    EXPECT_FALSE(SerialPortEnumerator(mRoot + "/none", mRoot + "/none", dev()).enumerate(ports));
    EXPECT_TRUE(ports.empty());
}

TEST_F(PortTreeTest, StableNameFollowsTheDeviceBehindAPath) {
    const std::string ftdi = byId() + "/usb-FTDI_B-if00-port0";
    EXPECT_EQ(ftdi, enumerator().stableNameFor(dev() + "/ttyUSB1"));
    EXPECT_EQ(ftdi, enumerator().stableNameFor(ftdi));
    // A link of the user's own to a device with a stable name.
    fs::create_symlink(dev() + "/ttyUSB1", mRoot + "/mine");
    EXPECT_EQ(ftdi, enumerator().stableNameFor(mRoot + "/mine"));
    // Devices without one keep the path they were given.
    EXPECT_EQ(dev() + "/ttyUSB0", enumerator().stableNameFor(dev() + "/ttyUSB0"));
    fs::remove_all(byId());
    // With the by-id directory gone there is no stable name, so the path comes back as given.
    EXPECT_EQ(dev() + "/ttyUSB1", enumerator().stableNameFor(dev() + "/ttyUSB1"));
}

}  // namespace
