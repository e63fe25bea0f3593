/*
 * Builds channel names from a fixed prefix and this process's id, and reads the id back out of a
 * name. That lets the cleanup scan of the shared-memory directory find segments whose creator has
 * ended and remove them.
 */
#include "RelayChannel.h"

#include <signal.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <string>

namespace {

const char* const kPrefix = "vuk-gdb-ipc-";
// Where the system keeps POSIX shared-memory objects.
const char* const kSharedMemoryDirectory = "/dev/shm";
// Ten digits hold any 32-bit process id, the largest being 2147483647.
const std::size_t kMaxPidDigits = 10;

// Signal 0 only probes whether the process exists. ESRCH means none does, while EPERM (a process
// owned by someone else) counts as alive.
bool isGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

std::string RelayChannel::nameForThisProcess() { return kPrefix + std::to_string(::getpid()); }

long RelayChannel::creatorOf(const std::string& name) {
    const std::string prefix(kPrefix);
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    // For example, "vuk-gdb-ipc-1234" yields 1234, while "vuk-gdb-ipc-12a" and a bare prefix yield
    // 0.
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > kMaxPidDigits ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stol(digits);
}

void RelayChannel::removeStaleSegments() {
    boost::system::error_code error;
    boost::filesystem::directory_iterator entry(kSharedMemoryDirectory, error);
    const boost::filesystem::directory_iterator end;
    // An error opening or advancing the iterator ends the scan, so an unreadable directory removes
    // nothing.
    for (; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const long creator = creatorOf(name);
        // One with our own id is left by an earlier process that had it.
        if (creator > 0 && (creator == ::getpid() || isGone(creator))) {
            boost::interprocess::shared_memory_object::remove(name.c_str());
        }
    }
}
