#pragma once

#include <atomic>
#include <boost/array.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// One TCP endpoint driven by its own I/O thread: a client that keeps
// reconnecting, or a listener that serves one client at a time.
class AsyncSocketImpl : private boost::noncopyable {
public:
    // Receives bytes read from the peer and returns how many it took; taking
    // fewer pauses reading until resumeReading(). A length of 0 reports that
    // the connection was lost (the return value is then ignored).
    typedef boost::function<std::size_t(const char* data, std::size_t length)> ReadCallback;

    explicit AsyncSocketImpl(int connectTimeoutMs);
    ~AsyncSocketImpl();

    void open(const std::string& host, unsigned int port);
    void close();
    bool write(const std::vector<char>& data);
    void setReadCallback(ReadCallback callback);
    void clearReadCallback();
    void resumeReading();

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    void openListening(unsigned int port);
    void openClient(const std::string& host, unsigned int port);
    void runBackgroundThread();

    void startConnect();
    void retryConnectLater();
    void onConnect(const boost::system::error_code& error);
    void onDeadline(const boost::system::error_code& error);
    void startAccept();
    void onAccept(const boost::system::error_code& error);
    void connectionEstablished();
    void connectionLost();

    void startRead();
    void onRead(unsigned long connectionId, const boost::system::error_code& error, std::size_t length);
    void deliverPending();
    std::size_t callReadCallback(const char* data, std::size_t length);

    void startWrite();
    void onWrite(unsigned long connectionId, const boost::system::error_code& error);

    void discardWrites();
    void closeStep();

    const int mConnectTimeoutMs;
    boost::asio::io_context mIoContext;
    std::unique_ptr<WorkGuard> mWorkGuard;
    boost::asio::ip::tcp::socket mSocket;
    boost::asio::ip::tcp::resolver::results_type mEndpoints;
    boost::asio::ip::tcp::acceptor mAcceptor;
    boost::thread mThread;
    std::atomic<bool> mListening;
    std::atomic<bool> mOpen;
    std::atomic<bool> mConnected;
    boost::asio::steady_timer mDeadlineTimer;
    bool mDeadlinePassed;
    // Paces connect and accept retries so a dead peer does not spin the thread.
    boost::asio::steady_timer mRetryTimer;
    // Tells completions of an earlier connection from those of the current one.
    unsigned long mConnectionId;

    boost::mutex mWriteMutex;
    std::vector<char> mWriteQueue;
    boost::shared_ptr<std::vector<char>> mWriteBuffer;

    boost::array<char, 512> mReadBuffer;
    std::size_t mPendingOffset;
    std::size_t mPendingLength;
    bool mReadPaused;

    // Held while the callback runs, so clearing it waits for a call in progress.
    boost::mutex mCallbackMutex;
    ReadCallback mReadCallback;
};
