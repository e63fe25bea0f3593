#pragma once

#include <sys/types.h>

#include <boost/chrono/duration.hpp>
#include <boost/thread/mutex.hpp>
#include <string>
#include <vector>

// A program started with fork and exec. Everything the forked process needs
// is prepared before the fork, and between fork and exec it makes only
// async-signal-safe calls, so starting it from a process with threads is safe.
// Its standard input is /dev/null; it can have its own process group and a
// signal that the kernel sends it when the thread that started it ends.
class ForkedProgram {
public:
    // Where starting failed; the error number says why.
    enum class Stage { None, Pipe, Fork, ProcessGroup, ParentDeathSignal, DevNull, Dup2, Exec };

    struct Options {
        // The program's path; no search happens here.
        std::string path;
        std::vector<std::string> argv;
        // Descriptors for standard output and error; -1 means /dev/null.
        int stdoutFd = -1;
        int stderrFd = -1;
        bool ownProcessGroup = false;
        // With ownProcessGroup: the group to join, which is the process's own
        // all the same; 0 makes it the leader of a new one.
        pid_t joinGroup = 0;
        // 0: none.
        int parentDeathSignal = 0;
    };

    ForkedProgram() = default;
    // A child still running is killed (with its group) and reaped: none outlives its owner.
    ~ForkedProgram();
    ForkedProgram(const ForkedProgram&) = delete;
    ForkedProgram& operator=(const ForkedProgram&) = delete;

    // False with failedStage() and failedError() telling why; nothing is left running then.
    bool start(const Options& options);
    Stage failedStage() const { return mFailedStage; }
    int failedError() const { return mFailedError; }

    pid_t pid() const { return mPid; }
    // Reaps the process if it has ended; true once it has.
    bool poll();
    // The wait status; meaningful once poll() returned true.
    int status() const;
    // Waits up to the time-out for the process to end.
    bool waitFor(boost::chrono::milliseconds timeout);
    // Signals the process, or its whole group when it has its own.
    void signal(int number);
    // Signals its own group, also once the process itself has ended: members
    // left keep the group's id from being reused.
    void signalGroup(int number);
    // SIGTERM, then SIGKILL when it has not ended within the grace period;
    // whatever is left of its own group is killed as well.
    void stop(boost::chrono::milliseconds grace);

private:
    struct Report {
        Stage stage;
        int error;
    };

    [[noreturn]] static void runChild(const Options& options, char* const* argv, int reportFd, pid_t parent);
    bool readReport(int reportFd);
    void fail(Stage stage, int error);

    pid_t mPid = -1;
    bool mOwnGroup = false;
    pid_t mGroup = -1;
    Stage mFailedStage = Stage::None;
    int mFailedError = 0;
    mutable boost::mutex mMutex;
    bool mEnded = false;
    int mStatus = 0;
};
