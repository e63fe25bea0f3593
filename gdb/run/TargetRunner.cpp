/*
 * Runs the target to its end over a GDB session. run resumes the target, then loops on the
 * client's stop wait, answering File-I/O requests through FileIoServer and turning exit, kill and
 * signal stops into a report and an exit code. A control thread runs mControl, where Ctrl-C and
 * the timeout timer call requestEnd. That sets the atomic end state and wakes the client, so the
 * main loop handles it in handleWake by sending one interrupt and arming a grace timer. An until
 * pattern is watched in target console output and, through serverOutput from another thread, in
 * the server's output.
 */
#include "vuk/gdb/run/TargetRunner.h"

#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <csignal>
#include <cstdlib>

#include "vuk/common/ThreadName.h"
#include "vuk/gdb/protocol/GdbClient.h"

namespace {

// The program counter's register number on ARM cores.
const unsigned kProgramCounter = 15;

// The GDB signal numbers a stopped target most often reports.
std::string signalName(unsigned number) {
    switch (number) {
        case 2:
            return "SIGINT";
        case 4:
            return "SIGILL";
        case 5:
            return "SIGTRAP";
        case 6:
            return "SIGABRT";
        case 7:
            return "SIGEMT";
        case 8:
            return "SIGFPE";
        case 9:
            return "SIGKILL";
        case 10:
            return "SIGBUS";
        case 11:
            return "SIGSEGV";
        case 15:
            return "SIGTERM";
        default:
            return "signal " + std::to_string(number);
    }
}

// The hexadecimal number after the reply's letter, up to ";" (a "W" may name the process).
bool replyNumber(const std::string& reply, unsigned& value) {
    // The digits run from after the letter to the first ';' or the end, two at most:
    // "W00;process:1a" gives 0 and "X0b" gives 11.
    const std::string digits = reply.substr(1, reply.find(';') - 1);
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    value = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

bool endsWithCtrlC(const std::string& answer) {
    return answer.size() >= 2 && answer.compare(answer.size() - 2, 2, ",C") == 0;
}

}  // namespace

TargetRunner::TargetRunner(GdbClient& client, Settings settings, ReportHandler report)
    : mClient(client),
      mSettings(std::move(settings)),
      mReport(std::move(report)),
      mFiles(client, mSettings.console),
      mTimer(mControl),
      mSignals(mControl) {
    // Separate matchers are needed because the server's output and the target's output break into
    // lines independently.
    if (mSettings.until) {
        mTargetMatcher.reset(new LineMatcher(*mSettings.until));
        mServerMatcher.reset(new LineMatcher(*mSettings.until));
        mFiles.setOutputObserver([this](const std::string& text) { mTargetMatcher->feed(text); });
    }
}

TargetRunner::~TargetRunner() { stopControl(); }

bool TargetRunner::prepare() {
    if (!mSettings.hostDirectory.empty() && !mFiles.setHostDirectory(mSettings.hostDirectory)) {
        mLastError = mFiles.getLastError();
        return false;
    }
    return true;
}

void TargetRunner::report(const std::string& text) const {
    if (mReport) {
        mReport(text);
    }
}

void TargetRunner::startControl() {
    mSignals.add(SIGINT);
    // The guard keeps mControl.run from returning while no handler is pending.
    mControlWork.reset(new WorkGuard(mControl.get_executor()));
    awaitSignal();
    if (mSettings.timeoutSeconds > 0) {
        // Seconds are rounded to milliseconds: 1.2345 s gives 1235 ms.
        armTimer(boost::chrono::milliseconds(static_cast<long long>(mSettings.timeoutSeconds * 1000.0 + 0.5)),
                 End::TimedOut);
    }
    mControlThread = boost::thread(&TargetRunner::runControl, this);
}

void TargetRunner::runControl() {
    nameThisThread("TargetRunner Control");
    mControl.run();
}

void TargetRunner::stopControl() {
    if (!mControlThread.joinable()) {
        return;
    }
    // The guard is released and the loop stopped, then the thread is joined, so no handler runs
    // while the signal set and timer are cleared.
    mControlWork.reset();
    mControl.stop();
    mControlThread.join();
    // Only this thread is left: SIGINT gets its usual meaning back.
    boost::system::error_code ignored;
    mSignals.clear(ignored);
    mTimer.cancel(ignored);
}

void TargetRunner::awaitSignal() {
    mSignals.async_wait([this](const boost::system::error_code& error, int) {
        if (error) {
            return;
        }
        // A second Ctrl-C does not wait for the target any longer.
        requestEnd(mEnd == End::None ? End::Interrupted : End::GraceOver);
        // Re-armed after each signal, so every Ctrl-C is handled.
        awaitSignal();
    });
}

void TargetRunner::armTimer(boost::chrono::milliseconds delay, End reason) {
    mTimer.expires_after(delay);
    mTimer.async_wait([this, reason](const boost::system::error_code& error) {
        if (!error) {
            requestEnd(reason);
        }
    });
}

// Only the first reason is kept, so a timeout after Ctrl-C leaves Interrupted. GraceOver sets its
// own flag instead, so the exit code still follows the first reason. wake makes the client's stop
// wait return Woken.
void TargetRunner::requestEnd(End reason) {
    if (reason == End::GraceOver) {
        mGraceOver = true;
    } else {
        End none = End::None;
        mEnd.compare_exchange_strong(none, reason);
    }
    mEnding = true;
    mClient.wake();
}

void TargetRunner::serverOutput(const std::string& text) {
    // Called from another thread, so the mutex guards the matcher; matched() keeps one match from
    // requesting the end twice.
    boost::mutex::scoped_lock lock(mServerMatcherMutex);
    if (mServerMatcher && !mServerMatcher->matched() && mServerMatcher->feed(text)) {
        requestEnd(End::Matched);
    }
}

int TargetRunner::endCode() const {
    switch (mEnd.load()) {
        case End::TimedOut:
            return kTimeoutExit;
        case End::Interrupted:
            return kInterruptExit;
        default:
            return 0;
    }
}

int TargetRunner::sessionFailure(const std::string& step) {
    const std::string cause = mClient.getSessionError();
    report(cause.empty() ? step : step + " " + cause);
    return kFailureExit;
}

int TargetRunner::run() {
    startControl();
    // Stays a failure unless a handler sets another code.
    int exitCode = kFailureExit;
    Step step = mClient.resume("c") ? Step::Going : Step::Over;
    if (step == Step::Over) {
        exitCode = sessionFailure("Unable to issue continue command!");
    }
    while (step == Step::Going) {
        std::string reply;
        switch (mClient.waitForStop(reply)) {
            case GdbClient::StopWait::Stopped:
                step = handleStop(reply, exitCode) ? Step::Going : Step::Over;
                break;
            case GdbClient::StopWait::Woken:
                step = handleWake(exitCode) ? Step::Going : Step::Over;
                break;
            case GdbClient::StopWait::Failed:
                // Ctrl-C on a terminal also reaches a server started with
                // --server-cmd, which may end before the target's stop reply.
                exitCode = mEnd == End::Interrupted ? (report("Interrupted."), kInterruptExit)
                                                    : sessionFailure("The run ended.");
                step = Step::Over;
                break;
        }
    }
    stopControl();
    return exitCode;
}

bool TargetRunner::handleWake(int& exitCode) {
    const End reason = mEnd;
    // A match ends at once with 0, without interrupting the target; once the grace period has
    // passed, the run gives up with the first reason's code.
    if (reason == End::Matched) {
        report("The output matched --until.");
        exitCode = 0;
        return false;
    }
    if (mGraceOver) {
        report("The target did not stop after the interrupt.");
        exitCode = endCode();
        return false;
    }
    // The interrupt is sent at most once and then the function returns true to wait for the stop
    // reply. The grace timer is armed on the control thread through post, where mTimer is
    // otherwise used.
    if (reason != End::None && !mInterruptSent) {
        mInterruptSent = mClient.interrupt();
        boost::asio::post(
            mControl, [this]() { armTimer(boost::chrono::milliseconds(kInterruptGraceMs), End::GraceOver); });
    }
    return true;
}

bool TargetRunner::handleStop(const std::string& reply, int& exitCode) {
    unsigned value = 0;
    switch (reply[0]) {
        case 'F':
            return handleFileIo(reply, exitCode);
        case 'W':
            if (!replyNumber(reply, value)) {
                break;
            }
            if (mEnd == End::Interrupted) {
                // Ctrl-C reaches the server's relay too, which may end the
                // server before the target's interrupt stop is reported.
                report("Interrupted.");
                exitCode = kInterruptExit;
                return false;
            }
            report((boost::format("The target exited with code %1%.") % value).str());
            exitCode = static_cast<int>(value);
            return false;
        case 'X':
            if (!replyNumber(reply, value)) {
                break;
            }
            report("The target was killed by " + signalName(value) + ".");
            // Killed by a signal gives exit 128 plus its number, so X0b, SIGSEGV, gives 139.
            exitCode = 128 + static_cast<int>(value);
            return false;
        case 'S':
        case 'T':
            // Only the letter and two digits are read, so "T05thread:1;" gives 5, SIGTRAP.
            if (!replyNumber(reply.substr(0, 3), value)) {
                break;
            }
            return handleSignalStop(signalName(value), exitCode);
        default:
            break;
    }
    report("The GDB server sent an unknown stop reply: " + reply.substr(0, 64));
    exitCode = kFailureExit;
    return false;
}

bool TargetRunner::handleSignalStop(const std::string& signal, int& exitCode) {
    // When an end was requested, this stop is taken as the interrupt's result and ends the run.
    if (mEnd != End::None) {
        report(mEnd == End::TimedOut ? "Timed out; the target was interrupted." : "Interrupted.");
        exitCode = endCode();
        return false;
    }
    std::uint32_t pc = 0;
    if (!mClient.readRegister(kProgramCounter, pc)) {
        exitCode = sessionFailure("The target stopped (" + signal + "); its PC cannot be read.");
        return false;
    }
    report((boost::format("The target stopped: %s at PC 0x%08x.") % signal % pc).str());
    if (!mSettings.continueOnStop) {
        exitCode = kStopExit;
        return false;
    }
    if (!mClient.resume("c")) {
        exitCode = sessionFailure("Unable to continue the target.");
        return false;
    }
    return true;
}

bool TargetRunner::handleFileIo(const std::string& reply, int& exitCode) {
    // Interrupting: the call is cut short, and the Ctrl-C flag has the server stop the target.
    const bool interrupting = mEnding && mEnd != End::Matched;
    const std::string answer = interrupting ? std::string("F-1,4,C") : mFiles.serve(reply, mEnding);
    // serve reads and writes target memory through the client, so a broken session shows up here.
    if (!mClient.getSessionError().empty()) {
        exitCode = sessionFailure("The run ended.");
        return false;
    }
    // An answer with the Ctrl-C flag counts as the interrupt, so handleWake does not send another.
    mInterruptSent = mInterruptSent || endsWithCtrlC(answer);
    if (!mClient.resume(answer)) {
        exitCode = sessionFailure("Unable to answer the target's File-I/O request.");
        return false;
    }
    // Console output written by this request may have matched; the run then ends with 0 right
    // after the answer.
    if (mEnd == End::Matched || (mTargetMatcher && mTargetMatcher->matched())) {
        report("The output matched --until.");
        exitCode = 0;
        return false;
    }
    return true;
}
