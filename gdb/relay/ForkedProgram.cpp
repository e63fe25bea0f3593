#include "ForkedProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <climits>

extern char** environ;

namespace {

// exec either succeeds or fails at once; a child that does neither is broken.
const int kReportTimeoutMs = 10000;
const boost::chrono::milliseconds kPollPause(10);
const boost::chrono::milliseconds kKillWait(2000);

// Keeps the report pipe clear of 0, 1 and 2, which the child is about to replace.
int aboveStandardDescriptors(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

}  // namespace

ForkedProgram::~ForkedProgram() {
    if (mPid > 0 && !poll()) {
        signal(SIGKILL);
        waitFor(kKillWait);
    }
}

bool ForkedProgram::start(const Options& options) {
    mFailedStage = Stage::None;
    mFailedError = 0;
    std::vector<char*> argv;
    for (const std::string& word : options.argv) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        fail(Stage::Pipe, errno);
        return false;
    }
    reportPipe[1] = aboveStandardDescriptors(reportPipe[1]);
    if (reportPipe[1] < 0) {
        fail(Stage::Pipe, errno);
        ::close(reportPipe[0]);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        runChild(options, argv.data(), reportPipe[1], parent);
    }
    const int forkError = errno;
    ::close(reportPipe[1]);
    if (pid < 0) {
        ::close(reportPipe[0]);
        fail(Stage::Fork, forkError);
        return false;
    }
    {
        boost::mutex::scoped_lock lock(mMutex);
        mPid = pid;
        mOwnGroup = options.ownProcessGroup;
        mGroup = options.joinGroup > 0 ? options.joinGroup : pid;
        mEnded = false;
    }
    const bool started = readReport(reportPipe[0]);
    ::close(reportPipe[0]);
    if (!started) {
        signal(SIGKILL);
        waitFor(kKillWait);
    }
    return started;
}

// Only async-signal-safe calls from here to exec: the parent may have threads
// holding locks that the fork copied.
void ForkedProgram::runChild(const Options& options, char* const* argv, int reportFd, pid_t parent) {
    auto failed = [reportFd](Stage stage) {
        const Report report{stage, errno};
        ssize_t ignored = ::write(reportFd, &report, sizeof report);
        (void)ignored;
        ::_exit(127);
    };
    if (options.ownProcessGroup && ::setpgid(0, options.joinGroup) != 0) {
        failed(Stage::ProcessGroup);
    }
    if (options.parentDeathSignal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal) != 0) {
            failed(Stage::ParentDeathSignal);
        }
        // The starter ended before the signal was armed: it would never come.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    }
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0) {
        failed(Stage::DevNull);
    }
    if (::dup2(devNull, STDIN_FILENO) < 0 ||
        ::dup2(options.stdoutFd >= 0 ? options.stdoutFd : devNull, STDOUT_FILENO) < 0 ||
        ::dup2(options.stderrFd >= 0 ? options.stderrFd : devNull, STDERR_FILENO) < 0) {
        failed(Stage::Dup2);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of ours leaks into the program but the report pipe, which exec closes.
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(reportFd - 1), 0);
    ::close_range(static_cast<unsigned>(reportFd + 1), UINT_MAX, 0);
    ::execve(options.path.c_str(), argv, environ);
    failed(Stage::Exec);
    ::_exit(127);
}

// End of file: exec closed the pipe, the program runs. A report: it did not start.
bool ForkedProgram::readReport(int reportFd) {
    pollfd ready{reportFd, POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, kReportTimeoutMs);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0) {
        fail(Stage::Exec, ETIMEDOUT);
        return false;
    }
    Report report{Stage::None, 0};
    ssize_t got = 0;
    do {
        got = ::read(reportFd, &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return true;
    }
    if (got == static_cast<ssize_t>(sizeof report)) {
        fail(report.stage, report.error);
    } else {
        fail(Stage::Exec, got < 0 ? errno : EIO);
    }
    return false;
}

void ForkedProgram::fail(Stage stage, int error) {
    mFailedStage = stage;
    mFailedError = error;
}

bool ForkedProgram::poll() {
    boost::mutex::scoped_lock lock(mMutex);
    if (mPid <= 0 || mEnded) {
        return mEnded;
    }
    int status = 0;
    const pid_t reaped = ::waitpid(mPid, &status, WNOHANG);
    if (reaped == mPid) {
        mEnded = true;
        mStatus = status;
    } else if (reaped < 0 && errno == ECHILD) {
        mEnded = true;
    }
    return mEnded;
}

int ForkedProgram::status() const {
    boost::mutex::scoped_lock lock(mMutex);
    return mStatus;
}

bool ForkedProgram::waitFor(boost::chrono::milliseconds timeout) {
    const boost::chrono::steady_clock::time_point deadline = boost::chrono::steady_clock::now() + timeout;
    while (!poll()) {
        if (boost::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        boost::this_thread::sleep_for(kPollPause);
    }
    return true;
}

void ForkedProgram::signal(int number) {
    boost::mutex::scoped_lock lock(mMutex);
    // A reaped process's id may belong to someone else by now; its group is
    // signalled only while the leader is known to be ours.
    if (mPid > 0 && !mEnded) {
        ::kill(mOwnGroup ? -mGroup : mPid, number);
    }
}

void ForkedProgram::signalGroup(int number) {
    boost::mutex::scoped_lock lock(mMutex);
    if (mPid > 0 && mOwnGroup) {
        ::kill(-mGroup, number);
    }
}

void ForkedProgram::stop(boost::chrono::milliseconds grace) {
    if (mPid <= 0) {
        return;
    }
    signal(SIGTERM);
    if (!waitFor(grace)) {
        signal(SIGKILL);
        waitFor(kKillWait);
    }
    if (mOwnGroup) {
        // Members that outlived the leader; the group id cannot be reused while any is left.
        ::kill(-mGroup, SIGKILL);
    }
}
