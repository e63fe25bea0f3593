/*
 * Runs one command to its end: run calls startChild to create the pipes and start the child in its
 * own process group, then loop multiplexes stdout, stderr, stdin and the exit descriptor with poll
 * under one deadline, then run closes every pipe and reaps the child or hands it to ChildReaper.
 * The descriptors, mReaped and mGraceEnd are shared by loop, stop, readFrom and writeInput; any of
 * them may close a pipe, and loop notices on its next pass. stop is called at most once per run,
 * by the deadline or by the output limit.
 */
#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>

#include "ChildProcess.h"
#include "ChildReaper.h"
#include "Command.h"
#include "vuk/lua/core/Helpers.h"

namespace vuk::proc {
namespace {

// After a kill: how long output is still read, and how long the child may
// take to be reaped before it is left to ChildReaper.
constexpr double kGraceMs = 200;
// The size of the stack buffer readFrom reads into, and the largest piece writeInput hands to one
// write call.
constexpr size_t kChunk = 65536;
// Without pidfd_open the loop looks for the child's exit this often.
constexpr int kPollSlice = 5;
// No deadline: the default timeout is infinite, so now + timeout stays infinite and waitTime turns
// it into poll's -1.
constexpr double kNever = std::numeric_limits<double>::infinity();

// readFrom and writeInput then stop at EAGAIN instead of blocking the poll loop.
void setNonBlocking(const Descriptor& descriptor) {
    int flags = fcntl(descriptor.get(), F_GETFL);
    fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK);
}

// SIGPIPE is held back in this thread while the runner writes to a child
// that may have gone, and one it raised is taken away afterwards; the
// process's own disposition stays as it is (and children get the default).
class SigpipeBlock {
public:
    // A SIGPIPE that was already pending belongs to someone else, so the destructor drains only
    // when none was pending before.
    SigpipeBlock() {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        mWasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &mPipe, &mPrevious);
    }
    ~SigpipeBlock() {
        timespec zero{};
        if (!mWasPending) {
            // Takes away, with a zero wait, each SIGPIPE raised by writes to a child that closed
            // its input, before the mask is restored and it could be delivered.
            while (sigtimedwait(&mPipe, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t mPipe;
    sigset_t mPrevious;
    bool mWasPending = false;
};

// Milliseconds until `until`, rounded up and kept within int. For example 12.3 ms left gives 13,
// and capped gives 5; kNever gives -1, which capped also turns into 5 so the reap is retried.
int waitTime(double until, double now, bool capped) {
    int wait = until == kNever
                   ? -1
                   : static_cast<int>(std::min(std::ceil(std::max(until - now, 0.0)), 2147483647.0));
    if (capped && (wait < 0 || wait > kPollSlice)) {
        wait = kPollSlice;
    }
    return wait;
}

}  // namespace

bool ProcessRunner::run(RunResult& result, std::string& message) {
    if (!startChild(message)) {
        return false;
    }
    {
        SigpipeBlock block;
        loop(result);
    }
    // The pipes close before the wait, so a child blocked on them can finish.
    mInput.reset();
    mOutput.reset();
    mErrors.reset();
    // After a kill the child has kGraceMs to be reaped; otherwise the wait has no limit. A child
    // that has still not ended is left to ChildReaper.
    if (!mReaped &&
        !ChildProcess::waitFor(mPid, result.timedOut || result.truncated ? kGraceMs : -1, result.code)) {
        ChildReaper::adopt(mPid);
    }
    // A killed run reports -1, even when the exit status was collected.
    if (result.timedOut || result.truncated) {
        result.code = -1;
    }
    return true;
}

bool ProcessRunner::startChild(std::string& message) {
    Descriptor inputRead;
    Descriptor outputWrite;
    Descriptor errorsWrite;
    // The child reads inputRead; the write end stays here as mInput.
    int error = Descriptor::pipe(inputRead, mInput);
    if (error == 0) {
        error = Descriptor::pipe(mOutput, outputWrite);
    }
    // With merged stderr no error pipe is made: mErrors stays invalid and the child's stderr
    // shares outputWrite.
    if (error == 0 && !mCommand.mergeStderr()) {
        error = Descriptor::pipe(mErrors, errorsWrite);
    }
    if (error != 0) {
        message = std::string("cannot create a pipe: ") + std::strerror(error);
        return false;
    }
    int errors = mCommand.mergeStderr() ? outputWrite.get() : errorsWrite.get();
    mPid = ChildProcess::start(mCommand, inputRead.get(), outputWrite.get(), errors, ChildProcess::Group::Own,
                               message);
    if (mPid < 0) {
        return false;
    }
    // The child's ends close here, or no read would ever see end of file.
    if (!mCommand.hasStdin()) {
        // Without stdin text the write end closes at once, so the child reads end of file
        // immediately.
        mInput.reset();
    }
    for (const Descriptor* end : {&mInput, &mOutput, &mErrors}) {
        if (end->valid()) {
            setNonBlocking(*end);
        }
    }
    // May be invalid; loop then polls in kPollSlice slices and retries the reap each time.
    mExited.reset(ChildProcess::exitDescriptor(mPid));
    return true;
}

void ProcessRunner::loop(RunResult& result) {
    double deadline = monotonicMilliseconds() + mCommand.timeout();
    mGraceEnd = kNever;
    for (;;) {
        if (!mReaped) {
            mReaped = ChildProcess::reap(mPid, result.code);
        }
        double now = monotonicMilliseconds();
        // Checks both flags so a child already killed for the output limit is not stopped again at
        // the deadline.
        if (now >= deadline && !result.timedOut && !result.truncated) {
            stop(result.timedOut);
        }
        bool reading = mOutput.valid() || mErrors.valid();
        // Ends when both output pipes are closed and the child is reaped, or when the grace after
        // a kill is over, reaped or not.
        if ((!reading && mReaped) || now >= mGraceEnd) {
            return;
        }
        // At most four: two outputs, stdin and the exit descriptor.
        pollfd entries[4];
        nfds_t count = 0;
        for (const Descriptor* pipe : {&mOutput, &mErrors}) {
            if (pipe->valid()) {
                entries[count++] = {pipe->get(), POLLIN, 0};
            }
        }
        if (mInput.valid()) {
            entries[count++] = {mInput.get(), POLLOUT, 0};
        }
        if (!mReaped && mExited.valid()) {
            entries[count++] = {mExited.get(), POLLIN, 0};
        }
        int wait = waitTime(std::min(deadline, mGraceEnd), now, !mReaped && !mExited.valid());
        // A timeout or an interrupted poll goes back to the reap and deadline checks.
        if (poll(entries, count, wait) <= 0) {
            continue;
        }
        // Readiness of the exit descriptor needs nothing here; the reap at the top of the loop
        // collects the child.
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            if (entries[i].fd == mOutput.get()) {
                readFrom(mOutput, result.out, result);
            } else if (entries[i].fd == mErrors.get()) {
                readFrom(mErrors, result.err, result);
            } else if (entries[i].fd == mInput.get()) {
                writeInput();
            }
        }
    }
}

// Kills the child's group for a time-out or the output limit; what is left is
// read until the grace ends.
void ProcessRunner::stop(bool& reason) {
    // Set first, so the loop and readFrom see the run as stopped.
    reason = true;
    ChildProcess::signalGroup(mPid, SIGKILL);
    mInput.reset();
    mGraceEnd = monotonicMilliseconds() + kGraceMs;
}

void ProcessRunner::readFrom(Descriptor& pipe, std::string& into, RunResult& result) {
    char buffer[kChunk];
    for (;;) {
        ssize_t n = read(pipe.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        if (n <= 0) {
            pipe.reset();
            return;
        }
        // The limit covers both streams together: with a limit of 100, 60 bytes of stdout, 30 of
        // stderr and 25 just read, room is 10, so 10 bytes are kept and the child is stopped.
        double room = mCommand.outputLimit() - static_cast<double>(result.out.size() + result.err.size());
        if (static_cast<double>(n) > room) {
            into.append(buffer, static_cast<size_t>(std::max(room, 0.0)));
            if (!result.truncated && !result.timedOut) {
                stop(result.truncated);
            }
            result.truncated = true;
            // Both pipes close after truncation, so no more output is taken during the grace.
            mOutput.reset();
            mErrors.reset();
            return;
        }
        into.append(buffer, static_cast<size_t>(n));
    }
}

void ProcessRunner::writeInput() {
    const std::string& text = mCommand.stdinText();
    while (mWritten < text.size()) {
        ssize_t n = write(mInput.get(), text.data() + mWritten, std::min(text.size() - mWritten, kChunk));
        if (n > 0) {
            mWritten += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            // A zero write or another error, such as EPIPE with SIGPIPE held back, ends the
            // writing.
            break;
        }
    }
    // Closing after the last byte gives the child end of file on its input.
    mInput.reset();
}

}  // namespace vuk::proc
