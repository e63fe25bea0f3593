#include "IpcProcess.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// Fields of /proc/PID/stat after the command name: the state comes first,
// the start time twentieth.
const int kStartTimeField = 19;

}  // namespace

std::uint64_t IpcProcess::startTime(pid_t pid) {
    if (pid <= 0) {
        return 0;
    }
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command may hold blanks and parentheses: the fields follow the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::string state;
    for (int i = 0; i <= kStartTimeField && fields >> field; ++i) {
        if (i == 0) {
            state = field;
        }
    }
    if (!fields || state == "Z" || state == "X") {
        return 0;
    }
    return std::stoull(field);
}

int IpcProcess::openHandle(pid_t pid) {
    if (pid <= 0) {
        return -1;
    }
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool IpcProcess::runs(pid_t pid, std::uint64_t start) { return start != 0 && startTime(pid) == start; }
