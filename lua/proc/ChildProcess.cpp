#include "ChildProcess.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>

#include "Command.h"
#include "vuk/lua/core/Descriptor.h"
#include "vuk/lua/core/Helpers.h"

namespace vuk::proc {
namespace {

// Without pidfd_open, waits look again after this many milliseconds.
constexpr int kPollSlice = 5;

// What posix_spawn is told to do in the child, released at the end of start.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&mActions);
        posix_spawnattr_init(&mAttributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&mActions);
        posix_spawnattr_destroy(&mAttributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t mActions;
    posix_spawnattr_t mAttributes;
};

}  // namespace

pid_t ChildProcess::start(Command& command, int in, int out, int err, Group group, std::string& message) {
    SpawnSetup setup;
    // The standard streams, then every other descriptor closed, then the
    // working directory: all in the child, before exec.
    posix_spawn_file_actions_adddup2(&setup.mActions, in, 0);
    posix_spawn_file_actions_adddup2(&setup.mActions, out, 1);
    posix_spawn_file_actions_adddup2(&setup.mActions, err, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.mActions, 3);
    if (!command.cwd().empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.mActions, command.cwd().c_str());
    }
    // Default dispositions for every signal and an empty mask, whatever this
    // process ignores or blocks; a process group or a session of its own.
    // sigfillset leaves out the C library's own two signals, which the child
    // would then start with ignored, so every bit is set by hand.
    sigset_t all;
    sigset_t none;
    std::memset(&all, 0xff, sizeof(all));
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.mAttributes, &all);
    posix_spawnattr_setsigmask(&setup.mAttributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (group == Group::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.mAttributes, 0);
    } else {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&setup.mAttributes, flags);
    pid_t pid = -1;
    int error = posix_spawn(&pid, command.path().c_str(), &setup.mActions, &setup.mAttributes, command.argv(),
                            command.envp());
    if (error != 0) {
        // A failed exec or change of directory names the program; so does
        // a failed fork, which is rare enough to need no message of its own.
        message = (command.program() + ": " + std::strerror(error)).substr(0, 511);
        return -1;
    }
    return pid;
}

bool ChildProcess::reap(pid_t pid, int& code) {
    int status = 0;
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) {
        code = exitCode(status);
        return true;
    }
    if (result == 0 || errno == EINTR) {
        return false;
    }
    code = -1;
    return true;
}

bool ChildProcess::waitFor(pid_t pid, double timeoutMs, int& code) {
    if (timeoutMs < 0) {
        int status = 0;
        pid_t result;
        while ((result = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        code = result == pid ? exitCode(status) : -1;
        return true;
    }
    double deadline = monotonicMilliseconds() + timeoutMs;
    Descriptor exited(exitDescriptor(pid));
    for (;;) {
        if (reap(pid, code)) {
            return true;
        }
        double remaining = deadline - monotonicMilliseconds();
        if (remaining <= 0) {
            return false;
        }
        int wait = static_cast<int>(std::min(std::ceil(remaining), 2147483647.0));
        if (!exited.valid()) {
            wait = std::min(wait, kPollSlice);
        }
        pollfd entry{exited.get(), POLLIN, 0};
        poll(&entry, exited.valid() ? 1 : 0, wait);
    }
}

int ChildProcess::exitDescriptor(pid_t pid) {
    // Called directly: glibc 2.36 declares pidfd_open without C linkage for C++.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void ChildProcess::signalGroup(pid_t pid, int signal) {
    kill(-pid, signal);
    kill(pid, signal);
}

int ChildProcess::exitCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace vuk::proc
