#include "AsyncSocketSession.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

namespace {

// Bounds a reader's wait, so a descriptor closed and reused meanwhile holds it no longer than this.
const boost::chrono::milliseconds kLongestWait(10);
// How often the I/O thread looks whether readers still come before it watches the socket again.
const boost::chrono::milliseconds kRewatchPause(5);
// What a peer that stops reading can make this side hold before sends are refused.
const std::size_t kMaxHeldBytes = 64 * 1024 * 1024;

void waitReadable(int descriptor, AsyncSocketSession::Deadline deadline) {
    const boost::chrono::nanoseconds remaining =
        std::min<boost::chrono::nanoseconds>(deadline - boost::chrono::steady_clock::now(), kLongestWait);
    if (remaining.count() <= 0) {
        return;
    }
    pollfd watched = {descriptor, POLLIN, 0};
    const timespec timeout = {static_cast<time_t>(remaining.count() / 1000000000),
                              static_cast<long>(remaining.count() % 1000000000)};
    ::ppoll(&watched, 1, &timeout, nullptr);
}

}  // namespace

AsyncSocketSession::AsyncSocketSession(boost::asio::io_context& ioContext, DataHandler onData,
                                       LossHandler onLoss)
    : mSocket(ioContext), mOnData(std::move(onData)), mOnLoss(std::move(onLoss)), mRewatchTimer(ioContext) {}

void AsyncSocketSession::start() {
    // Request-reply traffic of small packets: without this, Nagle's algorithm
    // holds a request behind the peer's delayed acknowledgement (~40 ms each).
    boost::system::error_code ignored;
    mSocket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Writers on other threads send straight away and must never block.
    mSocket.non_blocking(true, ignored);
    boost::mutex::scoped_lock lock(mReadMutex);
    keepWatching();
}

void AsyncSocketSession::stop() {
    mStopped = true;
    mRewatchTimer.cancel();
    closeSocket();
}

// I/O thread, read lock held. While readers come, the I/O thread looks in
// now and then instead of waking for every arrival they read themselves.
void AsyncSocketSession::keepWatching() {
    if (mStopped || mReadClosed || mReadPaused || mEnded || mWatching || mRewatchPending) {
        return;
    }
    Self self = shared_from_this();
    if (mReaderHere || mReaderCame) {
        mReaderCame = false;
        mRewatchPending = true;
        mRewatchTimer.expires_after(kRewatchPause);
        mRewatchTimer.async_wait([self](const boost::system::error_code& error) { self->onRewatch(error); });
        return;
    }
    mWatching = true;
    mSocket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       [self](const boost::system::error_code& error) { self->onReadable(error); });
}

void AsyncSocketSession::onReadable(const boost::system::error_code& error) {
    if (mStopped) {
        return;
    }
    bool ended = static_cast<bool>(error);
    {
        boost::mutex::scoped_lock lock(mReadMutex);
        mWatching = false;
        // A waiting reader reads these bytes itself.
        if (!ended && !mReaderHere) {
            ended = pull() == Pull::Lost;
        }
        keepWatching();
    }
    if (ended) {
        lost();
    }
}

void AsyncSocketSession::onRewatch(const boost::system::error_code& error) {
    if (error || mStopped) {
        return;
    }
    boost::mutex::scoped_lock lock(mReadMutex);
    mRewatchPending = false;
    keepWatching();
}

// Under the read lock, on either thread.
AsyncSocketSession::Pull AsyncSocketSession::pull() {
    if (mReadPaused && !deliverPending()) {
        return Pull::Paused;
    }
    if (mReadClosed || mEnded) {
        return Pull::Lost;
    }
    const ssize_t length =
        ::recv(mSocket.native_handle(), mReadBuffer.data(), mReadBuffer.size(), MSG_DONTWAIT);
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return Pull::Nothing;
    }
    if (length <= 0) {
        mEnded = true;
        return Pull::Lost;
    }
    mPendingOffset = 0;
    mPendingLength = static_cast<std::size_t>(length);
    return deliverPending() ? Pull::Delivered : Pull::Paused;
}

// True when everything read has been handed over.
bool AsyncSocketSession::deliverPending() {
    // Bytes read before the connection was closed go nowhere.
    if (mReadClosed) {
        return false;
    }
    while (mPendingOffset < mPendingLength) {
        const std::size_t taken =
            mOnData(mReadBuffer.data() + mPendingOffset, mPendingLength - mPendingOffset);
        if (taken == 0) {
            // The receiver is full: leave the rest in the socket until it has room.
            mReadPaused = true;
            return false;
        }
        mPendingOffset += taken;
    }
    mReadPaused = false;
    return true;
}

void AsyncSocketSession::resume() {
    boost::mutex::scoped_lock lock(mReadMutex);
    if (mReadPaused && deliverPending()) {
        keepWatching();
    }
}

bool AsyncSocketSession::receiveHere(Deadline deadline, const boost::function<bool()>& enough) {
    boost::mutex::scoped_lock lock(mReadMutex);
    if (mReadClosed || mEnded || mReadPaused) {
        return false;
    }
    // From here on the I/O thread delivers nothing, so what enough() sees stays true.
    mReaderHere = true;
    mReaderCame = true;
    Pull result = pull();
    if (result == Pull::Nothing && !enough()) {
        const int descriptor = mSocket.native_handle();
        lock.unlock();
        waitReadable(descriptor, deadline);
        lock.lock();
        result = pull();
    }
    mReaderHere = false;
    if (result == Pull::Lost) {
        // Reporting the loss (and reconnecting or accepting) is the I/O thread's.
        Self self = shared_from_this();
        boost::asio::post(mSocket.get_executor(), [self] {
            if (!self->mStopped) {
                self->lost();
            }
        });
    }
    return result == Pull::Delivered || result == Pull::Nothing;
}

// Reported once: the session stops itself before telling its endpoint.
void AsyncSocketSession::lost() {
    stop();
    mOnLoss();
}

bool AsyncSocketSession::write(const std::vector<char>& data) {
    boost::mutex::scoped_lock lock(mWriteMutex);
    if (!mWritable) {
        return false;
    }
    // Whoever finds room in the socket sends, oldest bytes first: waking the
    // I/O thread for every request would double the time a small exchange
    // takes, and leaving a stream to it alone would pile the whole stream up here.
    if (!sendQueued()) {
        watchWritable();
        // All or nothing: a refused send leaves no part of itself behind.
        if (data.size() > kMaxHeldBytes - mHeldBytes) {
            return false;
        }
        mWriteQueue.push_back(data);
        mHeldBytes += data.size();
        return true;
    }
    boost::system::error_code error;
    const std::size_t sent = mSocket.send(boost::asio::buffer(data), 0, error);
    if (sent < data.size()) {
        // An error leaves the bytes to the I/O thread, which reports the loss.
        mWriteQueue.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(sent), data.end());
        mHeldBytes = mWriteQueue.back().size();
        watchWritable();
    }
    return true;
}

// Under the write lock, so the I/O thread cannot close the socket meanwhile.
bool AsyncSocketSession::sendQueued() {
    while (!mWriteQueue.empty()) {
        const std::vector<char>& piece = mWriteQueue.front();
        boost::system::error_code error;
        const std::size_t sent =
            mSocket.send(boost::asio::buffer(piece.data() + mFrontSent, piece.size() - mFrontSent), 0, error);
        mFrontSent += sent;
        mHeldBytes -= sent;
        if (mFrontSent < piece.size()) {
            if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again &&
                error != boost::asio::error::interrupted) {
                mSendFailed = true;
            }
            return false;
        }
        mWriteQueue.pop_front();
        mFrontSent = 0;
    }
    return true;
}

// Under the write lock: the I/O thread sends the rest once the socket has room.
void AsyncSocketSession::watchWritable() {
    if (mWriteWatched) {
        return;
    }
    mWriteWatched = true;
    Self self = shared_from_this();
    boost::asio::post(mSocket.get_executor(), [self] { self->awaitWritable(); });
}

void AsyncSocketSession::awaitWritable() {
    if (mStopped) {
        return;
    }
    Self self = shared_from_this();
    mSocket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                       [self](const boost::system::error_code& error) { self->onWritable(error); });
}

void AsyncSocketSession::onWritable(const boost::system::error_code& error) {
    if (mStopped) {
        return;
    }
    {
        boost::mutex::scoped_lock lock(mWriteMutex);
        if (!error && !sendQueued() && !mSendFailed) {
            awaitWritable();
            return;
        }
        mWriteWatched = false;
        if (!error && !mSendFailed) {
            return;
        }
    }
    // The reading side notices the closed socket and reports the loss.
    closeSocket();
}

void AsyncSocketSession::closeSocket() {
    boost::mutex::scoped_lock writeLock(mWriteMutex);
    boost::mutex::scoped_lock readLock(mReadMutex);
    mWritable = false;
    mReadClosed = true;
    boost::system::error_code ignored;
    // Wakes a reader waiting for the socket in receiveHere().
    mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    mSocket.close(ignored);
}
