#pragma once

#include <string>
#include <vector>

// Lists the serial devices that can be offered as channel names: the stable
// names under /dev/serial/by-id first, then the tty devices that the kernel
// backs with hardware (from /sys/class/tty) and no stable name covers.
class SerialPortEnumerator {
public:
    // The system's own directories.
    SerialPortEnumerator();
    // Other roots, so that a listing can be built from a prepared tree.
    SerialPortEnumerator(std::string byIdDir, std::string sysClassTtyDir, std::string devDir);

    // Replaces the list; false when neither source could be read.
    bool enumerate(std::vector<std::string>& ports) const;
    // The by-id name of the device a path reaches, or the path itself when
    // it has none (pseudo-terminals, on-board ports) or already is one.
    std::string stableNameFor(const std::string& path) const;

    static bool enumeratePorts(std::vector<std::string>& ports);

private:
    bool listStableNames(std::vector<std::string>& names) const;
    bool listHardwareTtys(const std::vector<std::string>& covered, std::vector<std::string>& names) const;
    bool isHardwareTty(const std::string& name) const;

    std::string mByIdDir;
    std::string mSysClassTtyDir;
    std::string mDevDir;
};
