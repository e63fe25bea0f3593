/*
 * Drives one TCP endpoint, a reconnecting client or a one-peer listener, on an io_context that
 * open() runs first on the caller's thread and then hands to a background thread. Each connect or
 * accept attempt is a fresh session in mPending; on success it becomes mSession, which write() and
 * receiveHere() read under a mutex from other threads. A lost session calls onLoss(), which passes
 * a zero length to the read callback and starts the next attempt.
 */
#include "AsyncSocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <cctype>

#include "vuk/common/ThreadName.h"

namespace {

// Pause before retrying a failed connect or accept: a peer that refuses at once gets at most about
// 20 attempts a second.
const boost::chrono::milliseconds kRetryPause(50);
const int kListenBacklog = 4096;

}  // namespace

AsyncSocket::AsyncSocket(int connectTimeoutMs, ReadCallback callback)
    : mConnectTimeoutMs(connectTimeoutMs),
      mReadCallback(std::move(callback)),
      mAcceptor(mIoContext),
      mDeadlineTimer(mIoContext),
      mRetryTimer(mIoContext) {}

AsyncSocket::~AsyncSocket() {
    try {
        close();
    } catch (...) {
        // Nothing leaves a destructor; close() throws only when memory runs out.
    }
}

bool AsyncSocket::open(const std::string& host, unsigned int port) {
    if (mOpen) {
        close();
    }
    std::string upperHost = host;
    for (char& c : upperHost) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Compared after upper-casing, so an empty host, "server" or "Server" all select listening;
    // any other string is resolved as a peer.
    mListening = upperHost.empty() || upperHost == "SERVER";
    // Keeps run() on the I/O thread from returning while nothing is pending, such as between a
    // lost session and the next attempt; closeStep() drops it.
    mWorkGuard.reset(new WorkGuard(mIoContext.get_executor()));
    if (!(mListening ? openListening(port) : openClient(host, port))) {
        // No I/O thread exists yet, so the handlers aborted by closeStep() run here through
        // drain(), releasing the sessions they captured.
        closeStep();
        drain();
        return false;
    }
    mThread = boost::thread([this] { runBackgroundThread(); });
    return true;
}

bool AsyncSocket::openListening(unsigned int port) {
    using boost::asio::ip::tcp;
    boost::system::error_code error;
    mAcceptor.open(tcp::v4(), error);
    if (!error) {
        mAcceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        mAcceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port)),
                       error);
    }
    if (!error) {
        mAcceptor.listen(kListenBacklog, error);
    }
    if (error) {
        return false;
    }
    mOpen = true;
    startAccept();
    return true;
}

// Runs the first connection attempts on the calling thread, so that open()
// returns only once connected or the connect time-out has passed.
bool AsyncSocket::openClient(const std::string& host, unsigned int port) {
    using boost::asio::ip::tcp;
    tcp::resolver resolver(mIoContext);
    boost::system::error_code error;
    // Synchronous lookup; address_configured asks for IPv4 or IPv6 addresses only when this host
    // has an address of that family configured.
    mEndpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured, error);
    if (error) {
        return false;
    }
    mOpen = true;
    mDeadlinePassed = false;
    // The monotonic clock: a wall-clock step must not stretch or cut the wait.
    mDeadlineTimer.expires_after(boost::chrono::milliseconds(mConnectTimeoutMs));
    mDeadlineTimer.async_wait([this](const boost::system::error_code& e) { onDeadline(e); });
    startConnect();
    // Runs one handler per pass on this thread; with a refusing peer, attempts repeat after 50 ms
    // pauses until onDeadline() sets mDeadlinePassed or a session becomes current.
    while (!currentSession() && !mDeadlinePassed && mIoContext.run_one() > 0) {
    }
    if (!currentSession()) {
        return false;
    }
    mDeadlineTimer.cancel();
    return true;
}

void AsyncSocket::runBackgroundThread() {
    nameThisThread("AsyncSocket IoService");
    mIoContext.run();
}

void AsyncSocket::drain() {
    // An earlier run can leave the context stopped; restart() before poll() lets ready handlers
    // run without blocking, and restart() after lets a later open() run it again.
    mIoContext.restart();
    mIoContext.poll();
    mIoContext.restart();
}

void AsyncSocket::close() {
    if (mThread.joinable()) {
        // The endpoint's state belongs to the I/O thread, so closeStep() runs there; join()
        // returns once run() finds no work and no guard left.
        boost::asio::post(mIoContext, [this] { closeStep(); });
        mThread.join();
        mIoContext.restart();
    } else {
        closeStep();
        drain();
    }
}

// Aborts everything in progress; the aborted completions find the endpoint
// closed and their sessions stopped, and the I/O thread runs out of work.
void AsyncSocket::closeStep() {
    mOpen = false;
    mDeadlineTimer.cancel();
    mRetryTimer.cancel();
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
    if (mPending) {
        mPending->stop();
        mPending.reset();
    }
    const SessionPtr session = currentSession();
    if (session) {
        session->stop();
        setCurrentSession(SessionPtr());
    }
    mWorkGuard.reset();
}

AsyncSocket::SessionPtr AsyncSocket::newSession() {
    mPending = boost::make_shared<AsyncSocketSession>(mIoContext, mReadCallback,
                                                      boost::bind(&AsyncSocket::onLoss, this));
    return mPending;
}

void AsyncSocket::startConnect() {
    if (!mOpen) {
        return;
    }
    const SessionPtr session = newSession();
    boost::asio::async_connect(
        session->socket(), mEndpoints,
        [this, session](const boost::system::error_code& error, const boost::asio::ip::tcp::endpoint&) {
            onConnect(session, error);
        });
}

void AsyncSocket::retryConnectLater() {
    mRetryTimer.expires_after(kRetryPause);
    mRetryTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            startConnect();
        }
    });
}

void AsyncSocket::onConnect(const SessionPtr& session, const boost::system::error_code& error) {
    if (!mOpen) {
        return;
    }
    if (error) {
        retryConnectLater();
        return;
    }
    mDeadlineTimer.cancel();
    connectionEstablished(session);
}

void AsyncSocket::onDeadline(const boost::system::error_code& error) {
    // A connection that won the race against an already expired timer stays.
    if (error == boost::asio::error::operation_aborted || currentSession()) {
        return;
    }
    // A completion queued before a later open() re-armed the timer still arrives with success;
    // waiting again on the new expiry keeps it from ending that attempt early.
    if (mDeadlineTimer.expiry() > Timer::clock_type::now()) {
        mDeadlineTimer.async_wait([this](const boost::system::error_code& next) { onDeadline(next); });
        return;
    }
    // Ends openClient()'s loop, which returns false and leads open() to closeStep().
    mDeadlinePassed = true;
    mRetryTimer.cancel();
    if (mPending) {
        mPending->stop();
    }
}

void AsyncSocket::startAccept() {
    const SessionPtr session = newSession();
    mAcceptor.async_accept(session->socket(), [this, session](const boost::system::error_code& error) {
        onAccept(session, error);
    });
}

void AsyncSocket::onAccept(const SessionPtr& session, const boost::system::error_code& error) {
    if (!mOpen) {
        return;
    }
    if (error) {
        // A failed accept (a client that reset early, no descriptors left)
        // must not end listening for good.
        session->stop();
        mRetryTimer.expires_after(kRetryPause);
        mRetryTimer.async_wait([this](const boost::system::error_code& waitError) {
            if (!waitError && mOpen) {
                startAccept();
            }
        });
        return;
    }
    connectionEstablished(session);
}

void AsyncSocket::connectionEstablished(const SessionPtr& session) {
    mPending.reset();
    // Configured before writers can reach it; its first completion comes later on this thread.
    session->start();
    setCurrentSession(session);
}

// The session has stopped itself; bytes queued for that peer went with it.
void AsyncSocket::onLoss() {
    setCurrentSession(SessionPtr());
    // A null pointer with length 0 tells the callback the connection is gone before the next
    // attempt starts.
    mReadCallback(nullptr, 0);
    if (mListening) {
        startAccept();
    } else {
        // After open() no deadline is armed, so a client keeps retrying after 50 ms pauses until
        // closed.
        startConnect();
    }
}

AsyncSocket::SessionPtr AsyncSocket::currentSession() const {
    // Returns a copy under the lock, so the session stays alive for the caller even if the I/O
    // thread clears mSession meanwhile.
    boost::mutex::scoped_lock lock(mSessionMutex);
    return mSession;
}

void AsyncSocket::setCurrentSession(SessionPtr session) {
    boost::mutex::scoped_lock lock(mSessionMutex);
    mSession = std::move(session);
}

void AsyncSocket::resumeReading() {
    boost::asio::post(mIoContext, [this] {
        if (const SessionPtr session = currentSession()) {
            session->resume();
        }
    });
}

bool AsyncSocket::receiveHere(AsyncSocketSession::Deadline deadline, const boost::function<bool()>& enough) {
    const SessionPtr session = currentSession();
    return session && session->receiveHere(deadline, enough);
}

bool AsyncSocket::write(const std::vector<char>& data) {
    const SessionPtr session = currentSession();
    return session && session->write(data);
}
