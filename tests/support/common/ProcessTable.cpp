/*
 * Counts processes by scanning /proc for directory names made only of digits. It skips zombies by
 * reading the state letter in stat and matches the text anywhere in cmdline. Because cmdline
 * separates arguments with NUL bytes, a text containing a space does not match across arguments.
 */
#include "vuk/testing/common/ProcessTable.h"

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>

namespace {

std::string readFile(const boost::filesystem::path& path) {
    std::ifstream file(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int ProcessTable::countWith(const std::string& text) {
    int count = 0;
    for (const boost::filesystem::directory_entry& entry : boost::filesystem::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readFile(entry.path() / "stat");
        // The state letter follows the last ')' after one space, found from the end because the
        // command name in parentheses may itself contain ')'. A process that vanished leaves an
        // empty read, so close is npos and the entry is skipped.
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
