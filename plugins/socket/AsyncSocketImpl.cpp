#include "AsyncSocketImpl.h"

#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <chrono>

namespace {
const boost::asio::steady_timer::duration RetryPause = std::chrono::milliseconds(50);
const int ListenBacklog = 4096;
}  // namespace

AsyncSocketImpl::AsyncSocketImpl(int connectTimeoutMs)
    : mConnectTimeoutMs(connectTimeoutMs),
      mSocket(mIoContext),
      mAcceptor(mIoContext),
      mListening(false),
      mOpen(false),
      mConnected(false),
      mDeadlineTimer(mIoContext),
      mDeadlinePassed(false),
      mRetryTimer(mIoContext),
      mConnectionId(0),
      mPendingOffset(0),
      mPendingLength(0),
      mReadPaused(false) {}

AsyncSocketImpl::~AsyncSocketImpl() {
    try {
        close();
    } catch (...) {
    }
}

void AsyncSocketImpl::open(const std::string& host, unsigned int port) {
    if (mOpen) {
        close();
    }
    std::string upperHost = host;
    for (char& c : upperHost) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    mListening = upperHost.empty() || upperHost == "SERVER";
    mConnected = false;
    mWorkGuard.reset(new WorkGuard(mIoContext.get_executor()));
    if (mListening) {
        openListening(port);
    } else {
        openClient(host, port);
    }
    mThread = boost::thread([this] { runBackgroundThread(); });
}

void AsyncSocketImpl::openListening(unsigned int port) {
    using boost::asio::ip::tcp;
    mAcceptor.open(tcp::v4());
    mAcceptor.set_option(tcp::acceptor::reuse_address(true));
    mAcceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port)));
    mAcceptor.listen(ListenBacklog);
    mOpen = true;
    startAccept();
}

void AsyncSocketImpl::openClient(const std::string& host, unsigned int port) {
    using boost::asio::ip::tcp;
    tcp::resolver resolver(mIoContext);
    mEndpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured);
    mOpen = true;
    mDeadlinePassed = false;
    // The monotonic clock: a wall-clock step must not stretch or cut the wait.
    mDeadlineTimer.expires_after(std::chrono::milliseconds(mConnectTimeoutMs));
    mDeadlineTimer.async_wait([this](const boost::system::error_code& error) { onDeadline(error); });
    startConnect();
    while (!mConnected && !mDeadlinePassed && mIoContext.run_one() > 0) {
    }
    if (mConnected) {
        mDeadlineTimer.cancel();
        return;
    }
    mOpen = false;
    boost::system::error_code ignored;
    mRetryTimer.cancel();
    mDeadlineTimer.cancel();
    mSocket.close(ignored);
    mWorkGuard.reset();
    // Let the aborted completions see the cleared open flag and end.
    mIoContext.restart();
    mIoContext.poll();
    mIoContext.restart();
    throw boost::system::system_error(boost::asio::error::timed_out, "Unable to connect");
}

void AsyncSocketImpl::runBackgroundThread() {
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string("AsyncSocket IoService").substr(0, 15).c_str());
    mIoContext.run();
}

void AsyncSocketImpl::close() {
    if (mThread.joinable()) {
        boost::asio::post(mIoContext, [this] { closeStep(); });
        mThread.join();
    } else {
        closeStep();
        mIoContext.restart();
        mIoContext.poll();
    }
    mIoContext.restart();
}

void AsyncSocketImpl::closeStep() {
    mOpen = false;
    mConnected = false;
    mReadPaused = false;
    boost::system::error_code ignored;
    mDeadlineTimer.cancel();
    mRetryTimer.cancel();
    mSocket.close(ignored);
    if (mListening) {
        mAcceptor.close(ignored);
    }
    ++mConnectionId;
    discardWrites();
    mWorkGuard.reset();
}

void AsyncSocketImpl::discardWrites() {
    mWriteBuffer.reset();
    boost::mutex::scoped_lock lock(mWriteMutex);
    mWriteQueue.clear();
}

void AsyncSocketImpl::startConnect() {
    if (!mOpen) {
        return;
    }
    boost::asio::async_connect(mSocket, mEndpoints,
                               [this](const boost::system::error_code& error,
                                      const boost::asio::ip::tcp::endpoint&) { onConnect(error); });
}

void AsyncSocketImpl::retryConnectLater() {
    mRetryTimer.expires_after(RetryPause);
    mRetryTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            startConnect();
        }
    });
}

void AsyncSocketImpl::onConnect(const boost::system::error_code& error) {
    if (!mOpen) {
        return;
    }
    if (error) {
        retryConnectLater();
        return;
    }
    mDeadlineTimer.cancel();
    connectionEstablished();
}

void AsyncSocketImpl::onDeadline(const boost::system::error_code& error) {
    // A connection that won the race against an already expired timer stays.
    if (error == boost::asio::error::operation_aborted || mConnected) {
        return;
    }
    if (mDeadlineTimer.expiry() > boost::asio::steady_timer::clock_type::now()) {
        mDeadlineTimer.async_wait([this](const boost::system::error_code& next) { onDeadline(next); });
        return;
    }
    mDeadlinePassed = true;
    boost::system::error_code ignored;
    mRetryTimer.cancel();
    mSocket.close(ignored);
}

void AsyncSocketImpl::startAccept() {
    mAcceptor.async_accept(mSocket, [this](const boost::system::error_code& error) { onAccept(error); });
}

void AsyncSocketImpl::onAccept(const boost::system::error_code& error) {
    if (!mOpen) {
        return;
    }
    if (error) {
        // A failed accept (a client that reset early, no descriptors left)
        // must not end listening for good.
        boost::system::error_code ignored;
        mSocket.close(ignored);
        mRetryTimer.expires_after(RetryPause);
        mRetryTimer.async_wait([this](const boost::system::error_code& waitError) {
            if (!waitError && mOpen) {
                startAccept();
            }
        });
        return;
    }
    connectionEstablished();
}

void AsyncSocketImpl::connectionEstablished() {
    // Request-reply traffic of small packets: without this, Nagle's algorithm
    // holds a request behind the peer's delayed acknowledgement (~40 ms each).
    boost::system::error_code ignored;
    mSocket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    ++mConnectionId;
    mConnected = true;
    startRead();
}

void AsyncSocketImpl::connectionLost() {
    // Bytes queued for the old peer must not reach the next one.
    ++mConnectionId;
    mConnected = false;
    boost::system::error_code ignored;
    mSocket.close(ignored);
    discardWrites();
    callReadCallback(nullptr, 0);
    if (mListening) {
        startAccept();
    } else {
        startConnect();
    }
}

void AsyncSocketImpl::startRead() {
    if (!mOpen) {
        return;
    }
    const unsigned long connectionId = mConnectionId;
    mSocket.async_read_some(boost::asio::buffer(mReadBuffer),
                            [this, connectionId](const boost::system::error_code& error, std::size_t length) {
                                onRead(connectionId, error, length);
                            });
}

void AsyncSocketImpl::onRead(unsigned long connectionId, const boost::system::error_code& error,
                             std::size_t length) {
    if (!mOpen || connectionId != mConnectionId) {
        return;
    }
    if (error) {
        connectionLost();
        return;
    }
    mPendingOffset = 0;
    mPendingLength = length;
    deliverPending();
}

void AsyncSocketImpl::deliverPending() {
    if (!mOpen) {
        return;
    }
    while (mPendingOffset < mPendingLength) {
        const std::size_t taken =
            callReadCallback(mReadBuffer.data() + mPendingOffset, mPendingLength - mPendingOffset);
        if (taken == 0) {
            // The receiver is full: leave the rest in the socket until it has room.
            mReadPaused = true;
            return;
        }
        mPendingOffset += taken;
    }
    mReadPaused = false;
    if (mConnected) {
        startRead();
    } else {
        connectionLost();
    }
}

void AsyncSocketImpl::resumeReading() {
    boost::asio::post(mIoContext, [this] {
        if (mReadPaused) {
            deliverPending();
        }
    });
}

std::size_t AsyncSocketImpl::callReadCallback(const char* data, std::size_t length) {
    boost::mutex::scoped_lock lock(mCallbackMutex);
    if (mReadCallback.empty()) {
        return length;
    }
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
    if (!mConnected) {
        return false;
    }
    {
        boost::mutex::scoped_lock lock(mWriteMutex);
        mWriteQueue.insert(mWriteQueue.end(), data.begin(), data.end());
    }
    boost::asio::post(mIoContext, [this] { startWrite(); });
    return true;
}

void AsyncSocketImpl::startWrite() {
    if (!mOpen || !mConnected || mWriteBuffer) {
        return;
    }
    {
        // Everything queued meanwhile leaves in one buffer.
        boost::mutex::scoped_lock lock(mWriteMutex);
        if (mWriteQueue.empty()) {
            return;
        }
        mWriteBuffer = boost::make_shared<std::vector<char>>();
        mWriteBuffer->swap(mWriteQueue);
    }
    const unsigned long connectionId = mConnectionId;
    boost::shared_ptr<std::vector<char>> buffer = mWriteBuffer;
    boost::asio::async_write(mSocket, boost::asio::buffer(*buffer),
                             [this, buffer, connectionId](const boost::system::error_code& error,
                                                          std::size_t) { onWrite(connectionId, error); });
}

void AsyncSocketImpl::onWrite(unsigned long connectionId, const boost::system::error_code& error) {
    if (!mOpen || connectionId != mConnectionId) {
        return;
    }
    mWriteBuffer.reset();
    if (error) {
        // The reading side notices the closed socket and reports the loss.
        mConnected = false;
        boost::system::error_code ignored;
        mSocket.close(ignored);
        return;
    }
    startWrite();
}
