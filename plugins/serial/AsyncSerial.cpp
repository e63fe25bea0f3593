#include "AsyncSerial.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/future.hpp>
#include <utility>

#include "SerialPortEnumerator.h"
#include "vuk/common/Logging.h"
#include "vuk/common/ThreadName.h"

const char* const AsyncSerial::kOpenFailed = "Unable to open port.";

namespace {
// Retries start quickly and slow down to this, so a device that is gone, or
// opens and fails at once, costs next to nothing.
const boost::chrono::milliseconds kFirstRetryDelay(10);
const boost::chrono::milliseconds kLongestRetryDelay(500);
// The I/O thread answers a rate change at once unless something is badly wrong.
const boost::chrono::seconds kRateChangeDeadline(5);
}  // namespace

AsyncSerial::AsyncSerial(const std::string& path, int connectTimeoutMs, const SerialLineSettings& settings,
                         ReadCallback callback)
    : mPath(path),
      mReconnectPath(path),
      mConnectTimeoutMs(connectTimeoutMs),
      mSettings(settings),
      mReadCallback(std::move(callback)),
      mRetryTimer(mIoContext),
      mDeadlineTimer(mIoContext),
      mRetryDelay(kFirstRetryDelay),
      mState(State::Closed) {}

AsyncSerial::~AsyncSerial() {
    try {
        close();
    } catch (...) {
    }
}

bool AsyncSerial::open(std::string& error) {
    mState = State::Opening;
    mRetryDelay = kFirstRetryDelay;
    mOpenError = kOpenFailed;
    mDeadlineTimer.expires_after(boost::chrono::milliseconds(mConnectTimeoutMs));
    mDeadlineTimer.async_wait([this](const boost::system::error_code& failed) { onOpenDeadline(failed); });
    boost::asio::post(mIoContext, [this] { attemptConnect(); });
    // The caller's thread runs the attempts until the outcome is known.
    while (mState == State::Opening && mIoContext.run_one() > 0) {
    }
    if (mState == State::Connected) {
        mWorkGuard.reset(new WorkGuard(mIoContext.get_executor()));
        mThread = boost::thread([this] { runIoThread(); });
        return true;
    }
    Logging() << "Unable to open " << mPath << ": " << mLastFailure;
    error = mOpenError;
    closeStep();
    mIoContext.restart();
    mIoContext.poll();
    mIoContext.restart();
    return false;
}

void AsyncSerial::runIoThread() {
    // Linux keeps 15 characters of a thread name.
    nameThisThread("AsyncSerial IoService");
    mIoContext.run();
}

void AsyncSerial::onOpenDeadline(const boost::system::error_code& error) {
    if (error || mState != State::Opening) {
        return;
    }
    mState = State::OpenFailed;
    mRetryTimer.cancel();
}

void AsyncSerial::attemptConnect() {
    if (mState != State::Opening && mState != State::Reconnecting) {
        return;
    }
    const boost::shared_ptr<SerialSession> session = boost::make_shared<SerialSession>(
        mIoContext, boost::bind(&AsyncSerial::onData, this, boost::placeholders::_1, boost::placeholders::_2),
        boost::bind(&AsyncSerial::onLoss, this));
    const std::string& path = mState == State::Opening ? mPath : mReconnectPath;
    const SerialSession::OpenResult result = session->open(path, mSettings, mLastFailure);
    if (result == SerialSession::OpenResult::Opened) {
        connected(session);
        return;
    }
    // A device that is missing, not ours or busy, or refuses the settings,
    // is told the user at once; one that comes back is tried again, since it
    // may be another one.
    if (result == SerialSession::OpenResult::Refused && mState == State::Opening) {
        mOpenError = mLastFailure;
        mState = State::OpenFailed;
        mDeadlineTimer.cancel();
        return;
    }
    mOpenError = std::string("Unable to open port: ") + mLastFailure + ".";
    scheduleAttempt();
}

void AsyncSerial::connected(const boost::shared_ptr<SerialSession>& session) {
    if (mState == State::Opening) {
        // A reused device number may later belong to another device; the
        // by-id name follows this one.
        mReconnectPath = SerialPortEnumerator().stableNameFor(mPath);
    } else {
        Logging() << "Serial device reconnected: " << mReconnectPath;
    }
    mState = State::Connected;
    mDeadlineTimer.cancel();
    setCurrentSession(session);
    session->startReading();
}

void AsyncSerial::scheduleAttempt() {
    mRetryTimer.expires_after(mRetryDelay);
    mRetryTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            attemptConnect();
        }
    });
    mRetryDelay = std::min(mRetryDelay * 2, kLongestRetryDelay);
}

std::size_t AsyncSerial::onData(const char* data, std::size_t length) {
    // A device that delivers is healthy again; one that only opens and fails is not.
    mRetryDelay = kFirstRetryDelay;
    return mReadCallback(data, length);
}

void AsyncSerial::onLoss() {
    Logging() << "Serial device lost: " << mPath;
    setCurrentSession(boost::shared_ptr<SerialSession>());
    mState = State::Reconnecting;
    mReadCallback(nullptr, 0);
    scheduleAttempt();
}

void AsyncSerial::close() {
    if (!mThread.joinable()) {
        return;
    }
    boost::asio::post(mIoContext, [this] { closeStep(); });
    mThread.join();
    mIoContext.restart();
}

void AsyncSerial::closeStep() {
    mState = State::Closed;
    mRetryTimer.cancel();
    mDeadlineTimer.cancel();
    const boost::shared_ptr<SerialSession> session = currentSession();
    setCurrentSession(boost::shared_ptr<SerialSession>());
    if (session) {
        session->close();
    }
    mWorkGuard.reset();
}

bool AsyncSerial::write(const std::vector<char>& data) {
    const boost::shared_ptr<SerialSession> session = currentSession();
    return session && session->write(data);
}

bool AsyncSerial::setBaudRate(unsigned int rate, std::string& error) {
    const boost::shared_ptr<boost::promise<std::string>> outcome =
        boost::make_shared<boost::promise<std::string>>();
    // The settings belong to the I/O thread, which also reconnects with them.
    boost::asio::post(mIoContext, [this, rate, outcome] {
        SerialLineSettings wanted = mSettings;
        wanted.setBaudRate(rate);
        const boost::shared_ptr<SerialSession> session = currentSession();
        std::string reason = SerialLineSettings::kBaudRateRefused;
        if (session && session->apply(wanted, reason)) {
            mSettings = wanted;
            reason.clear();
        }
        outcome->set_value(reason);
    });
    boost::unique_future<std::string> answer = outcome->get_future();
    if (answer.wait_for(kRateChangeDeadline) != boost::future_status::ready) {
        error = SerialLineSettings::kBaudRateRefused;
        return false;
    }
    error = answer.get();
    return error.empty();
}

void AsyncSerial::resumeReading() {
    boost::asio::post(mIoContext, [this] {
        const boost::shared_ptr<SerialSession> session = currentSession();
        if (session) {
            session->resumeReading();
        }
    });
}

boost::shared_ptr<SerialSession> AsyncSerial::currentSession() {
    boost::mutex::scoped_lock lock(mSessionMutex);
    return mSession;
}

void AsyncSerial::setCurrentSession(const boost::shared_ptr<SerialSession>& session) {
    boost::mutex::scoped_lock lock(mSessionMutex);
    mSession = session;
}
