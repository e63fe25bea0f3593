/*
 * Starts child processes and collects their exit codes. start blocks all signals and forks. The
 * child resets signal dispositions, joins a new group or session, wires the given descriptors to
 * 0-2 and execs. A close-on-exec status pipe carries errno back if any step fails, so start
 * returns -1 with a message instead of the pid of a process that never ran.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>

#include "Command.h"
#include "Descriptor.h"
#include "vuk/lua/Helpers.h"

namespace vuk::proc {
namespace {

// Without pidfd_open, waits look again after this many milliseconds.
constexpr int kPollSlice = 5;

// The parent reads this errno and reaps the child.
[[noreturn]] void failChild(int statusFd) {
    int err = errno;
    ssize_t written = write(statusFd, &err, sizeof(err));
    (void)written;
    _exit(127);
}

// Every descriptor from 3 on closes at exec, the status pipe with them (its
// end of file tells the parent that exec worked).
void closeOnExec() {
    // If close_range fails, each descriptor is marked up to the soft open-file limit, or up to
    // 1024 when the limit is unknown, and never past 1048576.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    for (rlim_t fd = 3; fd < last && fd < 1048576; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The child side, between fork and exec: async-signal-safe calls only, since
// the parent may have other threads.
[[noreturn]] void runChild(const char* path, char** argv, char** envp, const char* cwd, int in, int out,
                           int err, ChildProcess::Group group, int statusFd) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // Signals the parent ignored would stay ignored across exec, so each is reset to its default;
    // calls for signals that cannot be changed just fail.
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
    if (group == ChildProcess::Group::Own) {
        setpgid(0, 0);
    } else {
        setsid();
    }
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) failChild(statusFd);
    closeOnExec();
    if (cwd && chdir(cwd) != 0) failChild(statusFd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    failChild(statusFd);
}

// Stops at end of file or a real error and returns what arrived, so a short count means exec
// succeeded and the pipe closed.
ssize_t readAll(int fd, void* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, static_cast<char*>(buffer) + got, size - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

pid_t ChildProcess::start(Command& command, int in, int out, int err, Group group, std::string& message) {
    Descriptor statusRead;
    Descriptor statusWrite;
    if (int error = Descriptor::pipe(statusRead, statusWrite)) {
        message = std::string("cannot create a pipe: ") + std::strerror(error);
        return -1;
    }
    char** argv = command.argv();
    char** envp = command.envp();
    const char* cwd = command.cwd().empty() ? nullptr : command.cwd().c_str();
    // Signals wait until the child has put its own dispositions in place.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // Blocked around fork so no handler runs in the child before the reset; errno is saved before
    // the restore can change it.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = fork();
    if (pid == 0) runChild(command.path().c_str(), argv, envp, cwd, in, out, err, group, statusWrite.get());
    int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        message = std::string("cannot fork: ") + std::strerror(forkError);
        return -1;
    }
    // Also done by the child; whichever comes first, the group exists before
    // anyone signals it.
    if (group == Group::Own) setpgid(pid, pid);
    // The parent's write end must close, or the read below would never see end of file.
    statusWrite.reset();
    int childError = 0;
    // A full int means the child failed before exec: it is reaped, and the message is cut to 511
    // characters.
    if (readAll(statusRead.get(), &childError, sizeof(childError)) == sizeof(childError)) {
        int code = 0;
        waitFor(pid, -1, code);
        message = (command.program() + ": " + std::strerror(childError)).substr(0, 511);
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
    // 0 means still running, and EINTR is left for the caller to retry; any other failure, such as
    // no such child, counts as done with code -1.
    if (result == 0 || errno == EINTR) return false;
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
        if (reap(pid, code)) return true;
        double remaining = deadline - monotonicMilliseconds();
        if (remaining <= 0) return false;
        // Rounds up, so a 0.2 ms remainder still waits 1 ms; without a pidfd, each wait is at most
        // 5 ms.
        int wait = static_cast<int>(std::min(std::ceil(remaining), 2147483647.0));
        if (!exited.valid()) wait = std::min(wait, kPollSlice);
        pollfd entry{exited.get(), POLLIN, 0};
        // With a pidfd, poll wakes when the child exits; without one, it watches nothing and only
        // sleeps.
        poll(&entry, exited.valid() ? 1 : 0, wait);
    }
}

int ChildProcess::exitDescriptor(pid_t pid) {
    // Called directly: glibc 2.36 declares pidfd_open without C linkage for C++.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void ChildProcess::signalGroup(pid_t pid, int signal) {
    // A negative pid reaches the whole group, and the second call reaches the child even if it
    // leads no group.
    kill(-pid, signal);
    kill(pid, signal);
}

int ChildProcess::exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace vuk::proc
