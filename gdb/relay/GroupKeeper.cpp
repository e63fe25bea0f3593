#include "GroupKeeper.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// One descriptor that becomes readable when the process ends.
int processHandle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

GroupKeeper::~GroupKeeper() {
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
}

bool GroupKeeper::start(pid_t loader, pid_t relay) {
    const int loaderHandle = processHandle(loader);
    const int relayHandle = processHandle(relay);
    const pid_t pid = loaderHandle >= 0 && relayHandle >= 0 ? ::fork() : -1;
    if (pid == 0) {
        keep(loaderHandle, relayHandle);
    }
    for (int handle : {loaderHandle, relayHandle}) {
        if (handle >= 0) {
            ::close(handle);
        }
    }
    if (pid < 0) {
        return false;
    }
    // Also from here, so that the group exists before the server joins it.
    ::setpgid(pid, pid);
    mPid = pid;
    return true;
}

// Only async-signal-safe calls: the relay has threads. The group's SIGTERM is
// for the server; the relay's SIGKILL after the grace period ends the keeper.
void GroupKeeper::keep(int loader, int relay) {
    ::setpgid(0, 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        ::sigaction(number, &ignore, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing but the two handles stays open: no pipe of the server's, no terminal.
    const unsigned low = static_cast<unsigned>(std::min(loader, relay));
    const unsigned high = static_cast<unsigned>(std::max(loader, relay));
    if (low > 0) {
        ::close_range(0, low - 1, 0);
    }
    if (high > low + 1) {
        ::close_range(low + 1, high - 1, 0);
    }
    ::close_range(high + 1, UINT_MAX, 0);
    pollfd watched[2] = {{loader, POLLIN, 0}, {relay, POLLIN, 0}};
    int polled = 0;
    do {
        polled = ::poll(watched, 2, -1);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) {
        ::_exit(1);
    }
    ::kill(-::getpid(), SIGKILL);
    ::_exit(0);
}
