#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/chrono.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <memory>
#include <regex>
#include <string>

#include "vuk/gdb/run/FileIoServer.h"
#include "vuk/gdb/run/LineMatcher.h"

class GdbClient;

// Runs the target after loading and serves it until it ends: answers its
// File-I/O requests, and turns the stop reply that ends the run into an exit
// code. A control thread of its own takes SIGINT and the time limit; both
// interrupt the target. Everything else happens on the caller's thread,
// which runs the client's I/O context while the target runs.
class TargetRunner {
public:
    struct Settings {
        FileIoServer::Console console;
        // Seconds; 0 for no limit.
        double timeoutSeconds = 0;
        // Ends the run with 0 once the target's or the server's output matches it.
        std::shared_ptr<std::regex> until;
        // Other stops (a breakpoint, a fault) are reported and the target continued.
        bool continueOnStop = false;
        // Folder for the target's file calls; empty: they are refused.
        std::string hostDirectory;
    };
    // Receives what the run reports: stops, the exit, why it ended.
    typedef boost::function<void(const std::string& text)> ReportHandler;

    static constexpr int kStopExit = 2;
    static constexpr int kTimeoutExit = 124;
    static constexpr int kInterruptExit = 130;
    static constexpr int kFailureExit = 1;
    // How long an interrupted target may take to report its stop.
    static constexpr unsigned kInterruptGraceMs = 2000;

    TargetRunner(GdbClient& client, Settings settings, ReportHandler report);
    TargetRunner(const TargetRunner&) = delete;
    TargetRunner& operator=(const TargetRunner&) = delete;
    ~TargetRunner();

    // Opens the host folder, if any; false with getLastError() otherwise.
    bool prepare();
    // Starts the target ("c") and serves it; returns the exit code of the run.
    int run();
    // Output of the GDB server (its relayed console), from any thread: with
    // an `until` expression it may end the run.
    void serverOutput(const std::string& text);
    const std::string& getLastError() const { return mLastError; }

private:
    enum class End { None, Matched, TimedOut, Interrupted, GraceOver };
    enum class Step { Going, Over };
    typedef boost::asio::basic_waitable_timer<boost::chrono::steady_clock> Timer;
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    void startControl();
    void stopControl();
    void runControl();
    void awaitSignal();
    void armTimer(boost::chrono::milliseconds delay, End reason);
    // From any thread: the first reason wins, except that the grace period may follow.
    void requestEnd(End reason);
    // One stop reply; false when the run is over, with the exit code set.
    bool handleStop(const std::string& reply, int& exitCode);
    bool handleFileIo(const std::string& reply, int& exitCode);
    bool handleSignalStop(const std::string& reply, int& exitCode);
    // The woken wait: interrupt once, then give up after the grace period.
    bool handleWake(int& exitCode);
    int endCode() const;
    int sessionFailure(const std::string& step);
    void report(const std::string& text) const;

    GdbClient& mClient;
    Settings mSettings;
    ReportHandler mReport;
    FileIoServer mFiles;
    std::unique_ptr<LineMatcher> mTargetMatcher;
    boost::mutex mServerMatcherMutex;
    std::unique_ptr<LineMatcher> mServerMatcher;
    // The first reason to end; the grace period after an interrupt is apart.
    std::atomic<End> mEnd{End::None};
    std::atomic<bool> mGraceOver{false};
    // Set at the first end request: a console read waiting for input gives up.
    std::atomic<bool> mEnding{false};
    bool mInterruptSent = false;
    std::string mLastError;

    // Declared before the timer and the signal set, which are registered on it.
    boost::asio::io_context mControl;
    std::unique_ptr<WorkGuard> mControlWork;
    Timer mTimer;
    boost::asio::signal_set mSignals;
    boost::thread mControlThread;
};
