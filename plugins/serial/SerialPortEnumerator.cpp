/*
 * Builds the channel list from two directory listings: the by-id names first, then the hardware
 * ttys whose resolved device no by-id name already reaches. Each by-id entry is resolved through
 * deviceBehind into a covered list, which listHardwareTtys checks before it adds a /dev path.
 * stableNameFor does the same resolution in the other direction, from a path to its by-id name.
 */
#include "SerialPortEnumerator.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <utility>

namespace fs = boost::filesystem;

namespace {

// Sorted file names in a directory; false when it cannot be read.
bool listDirectory(const std::string& dir, std::vector<std::string>& names) {
    boost::system::error_code failed;
    fs::directory_iterator entry(dir, failed);
    if (failed) {
        return false;
    }
    // A failed increment ends the loop but keeps the names read so far; only a failure to open the
    // directory returns false.
    for (; !failed && entry != fs::directory_iterator(); entry.increment(failed)) {
        names.push_back(entry->path().filename().string());
    }
    // Sorted so that the order does not depend on the order the directory returns.
    std::sort(names.begin(), names.end());
    return true;
}

// The device a path ends at, or the path itself when it leads nowhere.
std::string deviceBehind(const std::string& path) {
    boost::system::error_code failed;
    const fs::path device = fs::canonical(path, failed);
    // For example, a by-id link that resolves to /dev/ttyUSB0 yields that path, while a dangling
    // link yields itself.
    return failed ? path : device.string();
}

}  // namespace

SerialPortEnumerator::SerialPortEnumerator()
    : SerialPortEnumerator("/dev/serial/by-id", "/sys/class/tty", "/dev") {}

SerialPortEnumerator::SerialPortEnumerator(std::string byIdDir, std::string sysClassTtyDir,
                                           std::string devDir)
    : mByIdDir(std::move(byIdDir)), mSysClassTtyDir(std::move(sysClassTtyDir)), mDevDir(std::move(devDir)) {}

bool SerialPortEnumerator::enumeratePorts(std::vector<std::string>& ports) {
    // A temporary enumerator using the system directories.
    return SerialPortEnumerator().enumerate(ports);
}

bool SerialPortEnumerator::enumerate(std::vector<std::string>& ports) const {
    ports.clear();
    const bool byIdRead = listStableNames(ports);
    std::vector<std::string> covered;
    for (const std::string& name : ports) {
        covered.push_back(deviceBehind(name));
    }
    std::vector<std::string> ttys;
    const bool ttysRead = listHardwareTtys(covered, ttys);
    ports.insert(ports.end(), ttys.begin(), ttys.end());
    // Either source alone counts as success, so a system with no by-id directory still lists its
    // ttys.
    return byIdRead || ttysRead;
}

bool SerialPortEnumerator::listStableNames(std::vector<std::string>& names) const {
    std::vector<std::string> entries;
    if (!listDirectory(mByIdDir, entries)) {
        return false;
    }
    for (const std::string& entry : entries) {
        names.push_back((fs::path(mByIdDir) / entry).string());
    }
    return true;
}

bool SerialPortEnumerator::listHardwareTtys(const std::vector<std::string>& covered,
                                            std::vector<std::string>& names) const {
    std::vector<std::string> entries;
    if (!listDirectory(mSysClassTtyDir, entries)) {
        return false;
    }
    for (const std::string& entry : entries) {
        const std::string device = (fs::path(mDevDir) / entry).string();
        boost::system::error_code failed;
        if (isHardwareTty(entry) && fs::exists(device, failed) &&
            std::find(covered.begin(), covered.end(), deviceBehind(device)) == covered.end()) {
            names.push_back(device);
        }
    }
    return true;
}

bool SerialPortEnumerator::isHardwareTty(const std::string& name) const {
    const fs::path entry = fs::path(mSysClassTtyDir) / name;
    boost::system::error_code failed;
    // Consoles and pseudo-terminals have no device behind them.
    if (!fs::exists(entry / "device", failed)) {
        return false;
    }
    // A UART slot that was registered but found no chip reports type 0.
    std::ifstream typeFile((entry / "type").string());
    int type = -1;
    // A missing or unreadable type file counts as hardware; only a value of 0 that is read
    // excludes the entry.
    return !(typeFile >> type) || type != 0;
}

std::string SerialPortEnumerator::stableNameFor(const std::string& path) const {
    std::vector<std::string> names;
    // An unreadable by-id directory, or a path that is already a by-id entry, returns the path
    // unchanged.
    if (!listStableNames(names) || std::find(names.begin(), names.end(), path) != names.end()) {
        return path;
    }
    const std::string device = deviceBehind(path);
    for (const std::string& name : names) {
        if (deviceBehind(name) == device) {
            return name;
        }
    }
    return path;
}
