#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class AsyncSocketSession;

// One TCP endpoint driven by its own I/O thread: a client that keeps
// reconnecting, or a listener that serves one client at a time. Each
// connection is an AsyncSocketSession; the endpoint's own handlers hold it
// through shared_from_this(), so it must be owned by a boost::shared_ptr.
class AsyncSocketImpl : public boost::enable_shared_from_this<AsyncSocketImpl> {
public:
    // Receives bytes read from the peer and returns how many it took; taking
    // fewer pauses reading until resumeReading(). A length of 0 reports that
    // the connection was lost (the return value is then ignored).
    typedef boost::function<std::size_t(const char* data, std::size_t length)> ReadCallback;

    explicit AsyncSocketImpl(int connectTimeoutMs);
    AsyncSocketImpl(const AsyncSocketImpl&) = delete;
    AsyncSocketImpl& operator=(const AsyncSocketImpl&) = delete;
    ~AsyncSocketImpl();

    // False when the host does not resolve, the port cannot be listened on or
    // no connection came within the connect time-out. Like Asio and
    // Boost.Thread, throws boost::system::system_error when descriptors or
    // threads run out.
    bool open(const std::string& host, unsigned int port);
    void close();
    bool write(const std::vector<char>& data);
    void setReadCallback(ReadCallback callback);
    void clearReadCallback();
    void resumeReading();
    // On a reader's thread: see AsyncSocketSession::receiveHere(). False
    // while no connection is up.
    bool receiveHere(boost::chrono::steady_clock::time_point deadline, const boost::function<bool()>& enough);

    // From the current session, on the I/O thread.
    std::size_t deliver(const char* data, std::size_t length);
    void sessionLost();

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;
    typedef boost::asio::basic_waitable_timer<boost::chrono::steady_clock> Timer;
    typedef boost::shared_ptr<AsyncSocketImpl> Self;
    typedef boost::shared_ptr<AsyncSocketSession> SessionPtr;

    bool openListening(unsigned int port);
    bool openClient(const std::string& host, unsigned int port);
    void runBackgroundThread();
    // Runs what closing left ready on the calling thread, when no I/O thread runs.
    void drain();

    SessionPtr newSession();
    void startConnect();
    void retryConnectLater();
    void onConnect(const SessionPtr& session, const boost::system::error_code& error);
    void onDeadline(const boost::system::error_code& error);
    void startAccept();
    void onAccept(const SessionPtr& session, const boost::system::error_code& error);
    void connectionEstablished(const SessionPtr& session);
    SessionPtr currentSession() const;
    void setCurrentSession(SessionPtr session);
    void closeStep();

    // Declared first, so destroyed last: everything below is registered on it.
    boost::asio::io_context mIoContext;
    std::unique_ptr<WorkGuard> mWorkGuard;
    boost::asio::ip::tcp::acceptor mAcceptor;
    boost::asio::ip::tcp::resolver::results_type mEndpoints;
    Timer mDeadlineTimer;
    // Paces connect and accept retries so a dead peer does not spin the thread.
    Timer mRetryTimer;
    boost::thread mThread;

    const int mConnectTimeoutMs;
    std::atomic<bool> mListening{false};
    std::atomic<bool> mOpen{false};
    bool mDeadlinePassed = false;

    // The connection being made or accepted (I/O thread only).
    SessionPtr mPending;
    // The connection in use; guarded, since write() comes from other threads.
    mutable boost::mutex mSessionMutex;
    SessionPtr mSession;

    // Held while the callback runs, so clearing it waits for a call in progress.
    boost::mutex mCallbackMutex;
    ReadCallback mReadCallback;
};
