#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "SerialLineSettings.h"
#include "SerialSession.h"

// Keeps one serial device open on an I/O thread of its own: opens it within
// a deadline, and when it fails, reports the loss and reopens it by itself,
// backing off, for as long as it stays open.
class AsyncSerial {
public:
    // Offered received bytes, returns how many it took (taking fewer pauses
    // reading until resumeReading()). A length of 0 reports a lost device.
    typedef boost::function<std::size_t(const char* data, std::size_t length)> ReadCallback;

    static const char* const kOpenFailed;

    // The callback is installed before the device opens, so no byte can come
    // before someone takes it.
    AsyncSerial(const std::string& path, int connectTimeoutMs, const SerialLineSettings& settings,
                ReadCallback callback);
    ~AsyncSerial();
    AsyncSerial(const AsyncSerial&) = delete;
    AsyncSerial& operator=(const AsyncSerial&) = delete;

    // Blocks until the device is open and set, or the connect time-out passed.
    bool open(std::string& error);
    void close();
    // False while the device is not connected.
    bool write(const std::vector<char>& data);
    // Changes the rate of the connected device; kept for reconnections.
    bool setBaudRate(unsigned int rate, std::string& error);
    void resumeReading();

private:
    typedef boost::asio::basic_waitable_timer<boost::chrono::steady_clock> Timer;
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;
    enum class State { Closed, Opening, OpenFailed, Connected, Reconnecting };

    void attemptConnect();
    void connected(const boost::shared_ptr<SerialSession>& session);
    void scheduleAttempt();
    void onOpenDeadline(const boost::system::error_code& error);
    std::size_t onData(const char* data, std::size_t length);
    void onLoss();
    void closeStep();
    void runIoThread();
    boost::shared_ptr<SerialSession> currentSession();
    void setCurrentSession(const boost::shared_ptr<SerialSession>& session);

    const std::string mPath;
    // Where reconnections look: the by-id name of the device when it has one.
    std::string mReconnectPath;
    const int mConnectTimeoutMs;
    SerialLineSettings mSettings;
    const ReadCallback mReadCallback;

    // Before every I/O object on it, so that it is destroyed last.
    boost::asio::io_context mIoContext;
    std::unique_ptr<WorkGuard> mWorkGuard;
    Timer mRetryTimer;
    Timer mDeadlineTimer;
    boost::chrono::milliseconds mRetryDelay;
    // Changed only by whoever runs the I/O context.
    State mState;
    std::string mOpenError;
    std::string mLastFailure;

    boost::mutex mSessionMutex;
    boost::shared_ptr<SerialSession> mSession;
    boost::thread mThread;
};
