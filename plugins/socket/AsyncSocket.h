#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "AsyncSocketSession.h"

// One TCP endpoint driven by an I/O thread of its own: a client that keeps
// reconnecting, or a listener that serves one client at a time. Each
// connection is an AsyncSocketSession, which its handlers keep alive; the
// endpoint itself outlives them all, since close() joins its thread.
class AsyncSocket {
public:
    // Receives bytes read from the peer and returns how many it took; taking
    // fewer pauses reading until resumeReading(). A length of 0 reports that
    // the connection was lost (the return value is then ignored).
    typedef AsyncSocketSession::DataHandler ReadCallback;

    // The callback is installed before the socket opens, so no byte read from
    // the peer can arrive before someone takes it.
    AsyncSocket(int connectTimeoutMs, ReadCallback callback);
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;
    ~AsyncSocket();

    // False when the host does not resolve, the port cannot be listened on or
    // no connection came within the connect time-out. Like Asio and
    // Boost.Thread, throws boost::system::system_error when descriptors or
    // threads run out.
    bool open(const std::string& host, unsigned int port);
    void close();
    bool write(const std::vector<char>& data);
    void resumeReading();
    // On a reader's thread: see AsyncSocketSession::receiveHere(). False
    // while no connection is up.
    bool receiveHere(AsyncSocketSession::Deadline deadline, const boost::function<bool()>& enough);

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;
    typedef boost::asio::basic_waitable_timer<boost::chrono::steady_clock> Timer;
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
    void onLoss();
    SessionPtr currentSession() const;
    void setCurrentSession(SessionPtr session);
    void closeStep();

    const int mConnectTimeoutMs;
    const ReadCallback mReadCallback;

    // Before every I/O object on it, so that it is destroyed last.
    boost::asio::io_context mIoContext;
    std::unique_ptr<WorkGuard> mWorkGuard;
    boost::asio::ip::tcp::acceptor mAcceptor;
    boost::asio::ip::tcp::resolver::results_type mEndpoints;
    Timer mDeadlineTimer;
    // Paces connect and accept retries so a dead peer does not spin the thread.
    Timer mRetryTimer;

    std::atomic<bool> mListening{false};
    std::atomic<bool> mOpen{false};
    bool mDeadlinePassed = false;

    // The connection being made or accepted (I/O thread only).
    SessionPtr mPending;
    // The connection in use; guarded, since write() comes from other threads.
    mutable boost::mutex mSessionMutex;
    SessionPtr mSession;

    // Joined by close(), which the destructor calls.
    boost::thread mThread;
};
