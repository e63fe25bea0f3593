/*
 * Runs one TCP endpoint, a reconnecting client or a one-peer listener, on an io_context that
 * open() drives on the caller's thread until connected and then hands to a background thread.
 * Every handler and posted task here captures a shared_ptr to the endpoint, so it stays alive
 * until that completion has run. Sessions reach back through deliver() and sessionLost();
 * deliver() routes bytes to a read callback that may be replaced or cleared at any time under
 * mCallbackMutex.
 */
#include "AsyncSocketImpl.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <cctype>

#include "AsyncSocketSession.h"
#include "vuk/common/ThreadName.h"

namespace {

const boost::chrono::milliseconds kRetryPause(50);
const int kListenBacklog = 4096;

}  // namespace

AsyncSocketImpl::AsyncSocketImpl(int connectTimeoutMs)
    : mAcceptor(mIoContext),
      mDeadlineTimer(mIoContext),
      mRetryTimer(mIoContext),
      mConnectTimeoutMs(connectTimeoutMs) {}

// close() has run by now (AsyncSocket calls it); this only makes sure no thread survives.
AsyncSocketImpl::~AsyncSocketImpl() {
    // stop() makes run() return even while the work guard is held, so the join cannot wait on
    // pending work.
    if (mThread.joinable()) {
        mIoContext.stop();
        mThread.join();
    }
}

bool AsyncSocketImpl::open(const std::string& host, unsigned int port) {
    if (mOpen) {
        close();
    }
    std::string upperHost = host;
    for (char& c : upperHost) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Compared after upper-casing: an empty host or any casing of "server" selects listening.
    mListening = upperHost.empty() || upperHost == "SERVER";
    mWorkGuard.reset(new WorkGuard(mIoContext.get_executor()));
    // On failure closeStep() aborts what is pending and drain() runs those completions here, since
    // no I/O thread exists yet.
    if (!(mListening ? openListening(port) : openClient(host, port))) {
        closeStep();
        drain();
        return false;
    }
    mThread = boost::thread([this] { runBackgroundThread(); });
    return true;
}

bool AsyncSocketImpl::openListening(unsigned int port) {
    using boost::asio::ip::tcp;
    boost::system::error_code error;
    // Each step runs only if the previous succeeded, so the first failure decides the result;
    // reuse_address lets the port be rebound while old connections sit in TIME_WAIT.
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
bool AsyncSocketImpl::openClient(const std::string& host, unsigned int port) {
    using boost::asio::ip::tcp;
    tcp::resolver resolver(mIoContext);
    boost::system::error_code error;
    // Synchronous lookup; address_configured asks for an address family only when this host has an
    // address of that family configured.
    mEndpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured, error);
    if (error) {
        return false;
    }
    mOpen = true;
    mDeadlinePassed = false;
    // The monotonic clock: a wall-clock step must not stretch or cut the wait.
    mDeadlineTimer.expires_after(boost::chrono::milliseconds(mConnectTimeoutMs));
    Self self = shared_from_this();
    mDeadlineTimer.async_wait([self](const boost::system::error_code& e) { self->onDeadline(e); });
    startConnect();
    // Runs one handler per pass here; with a refusing peer, attempts repeat after 50 ms pauses
    // until onDeadline() sets mDeadlinePassed or a session becomes current.
    while (!currentSession() && !mDeadlinePassed && mIoContext.run_one() > 0) {
    }
    if (!currentSession()) {
        return false;
    }
    mDeadlineTimer.cancel();
    return true;
}

void AsyncSocketImpl::runBackgroundThread() {
    // Linux keeps 15 characters of a thread name.
    nameThisThread("AsyncSocket IoService");
    mIoContext.run();
}

void AsyncSocketImpl::drain() {
    // restart() first since an earlier run can leave the context stopped; poll() runs ready
    // handlers without blocking; restart() again so a later open() can run it.
    mIoContext.restart();
    mIoContext.poll();
    mIoContext.restart();
}

void AsyncSocketImpl::close() {
    if (mThread.joinable()) {
        // closeStep() must run on the I/O thread, which owns the timers and mPending; join()
        // returns once run() has no work and no guard left.
        Self self = shared_from_this();
        boost::asio::post(mIoContext, [self] { self->closeStep(); });
        mThread.join();
        mIoContext.restart();
    } else {
        closeStep();
        drain();
    }
}

// Aborts everything in progress; the aborted completions find the endpoint
// closed and their sessions stopped, and the I/O thread runs out of work.
void AsyncSocketImpl::closeStep() {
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

AsyncSocketImpl::SessionPtr AsyncSocketImpl::newSession() {
    // The session is handed the endpoint itself, through which it calls deliver() and
    // sessionLost().
    mPending = boost::make_shared<AsyncSocketSession>(mIoContext, shared_from_this());
    return mPending;
}

void AsyncSocketImpl::startConnect() {
    if (!mOpen) {
        return;
    }
    Self self = shared_from_this();
    const SessionPtr session = newSession();
    boost::asio::async_connect(
        session->socket(), mEndpoints,
        [self, session](const boost::system::error_code& error, const boost::asio::ip::tcp::endpoint&) {
            self->onConnect(session, error);
        });
}

void AsyncSocketImpl::retryConnectLater() {
    mRetryTimer.expires_after(kRetryPause);
    Self self = shared_from_this();
    mRetryTimer.async_wait([self](const boost::system::error_code& error) {
        if (!error) {
            self->startConnect();
        }
    });
}

void AsyncSocketImpl::onConnect(const SessionPtr& session, const boost::system::error_code& error) {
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

void AsyncSocketImpl::onDeadline(const boost::system::error_code& error) {
    // A connection that won the race against an already expired timer stays.
    if (error == boost::asio::error::operation_aborted || currentSession()) {
        return;
    }
    // A completion queued before a later open() re-armed the timer still arrives with success;
    // waiting again on the new expiry keeps it from ending that attempt early.
    if (mDeadlineTimer.expiry() > Timer::clock_type::now()) {
        Self self = shared_from_this();
        mDeadlineTimer.async_wait([self](const boost::system::error_code& next) { self->onDeadline(next); });
        return;
    }
    // Ends openClient()'s loop, after which open() returns false through closeStep().
    mDeadlinePassed = true;
    mRetryTimer.cancel();
    if (mPending) {
        mPending->stop();
    }
}

void AsyncSocketImpl::startAccept() {
    Self self = shared_from_this();
    const SessionPtr session = newSession();
    mAcceptor.async_accept(session->socket(), [self, session](const boost::system::error_code& error) {
        self->onAccept(session, error);
    });
}

void AsyncSocketImpl::onAccept(const SessionPtr& session, const boost::system::error_code& error) {
    if (!mOpen) {
        return;
    }
    if (error) {
        // A failed accept (a client that reset early, no descriptors left)
        // must not end listening for good.
        session->stop();
        mRetryTimer.expires_after(kRetryPause);
        Self self = shared_from_this();
        mRetryTimer.async_wait([self](const boost::system::error_code& waitError) {
            // Checked again because the wait may have completed just before closeStep() cancelled
            // the timer.
            if (!waitError && self->mOpen) {
                self->startAccept();
            }
        });
        return;
    }
    connectionEstablished(session);
}

void AsyncSocketImpl::connectionEstablished(const SessionPtr& session) {
    mPending.reset();
    // Configured before writers can reach it; its first completion comes later on this thread.
    session->start();
    setCurrentSession(session);
}

// The session has stopped itself; bytes queued for that peer went with it.
void AsyncSocketImpl::sessionLost() {
    setCurrentSession(SessionPtr());
    // A null pointer with length 0 tells the callback the connection is gone.
    deliver(nullptr, 0);
    if (mListening) {
        startAccept();
    } else {
        startConnect();
    }
}

AsyncSocketImpl::SessionPtr AsyncSocketImpl::currentSession() const {
    // Returns a copy under the lock, so the caller keeps the session alive even if the I/O thread
    // clears mSession meanwhile.
    boost::mutex::scoped_lock lock(mSessionMutex);
    return mSession;
}

void AsyncSocketImpl::setCurrentSession(SessionPtr session) {
    boost::mutex::scoped_lock lock(mSessionMutex);
    mSession = std::move(session);
}

void AsyncSocketImpl::resumeReading() {
    Self self = shared_from_this();
    boost::asio::post(mIoContext, [self] {
        if (const SessionPtr session = self->currentSession()) {
            session->resume();
        }
    });
}

bool AsyncSocketImpl::receiveHere(boost::chrono::steady_clock::time_point deadline,
                                  const boost::function<bool()>& enough) {
    const SessionPtr session = currentSession();
    return session && session->receiveHere(deadline, enough);
}

std::size_t AsyncSocketImpl::deliver(const char* data, std::size_t length) {
    boost::mutex::scoped_lock lock(mCallbackMutex);
    if (mReadCallback.empty()) {
        // With no callback every byte counts as taken: 512 bytes read return 512, so they are
        // dropped and reading does not pause.
        return length;
    }
    // The callback runs under mCallbackMutex, which is not recursive, so it must not call
    // setReadCallback() or clearReadCallback().
    return mReadCallback(data, length);
}

void AsyncSocketImpl::setReadCallback(ReadCallback callback) {
    boost::mutex::scoped_lock lock(mCallbackMutex);
    mReadCallback = callback;
}

void AsyncSocketImpl::clearReadCallback() {
    boost::mutex::scoped_lock lock(mCallbackMutex);
    mReadCallback.clear();
}

bool AsyncSocketImpl::write(const std::vector<char>& data) {
    const SessionPtr session = currentSession();
    return session && session->write(data);
}
