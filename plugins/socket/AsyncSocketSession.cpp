#include "AsyncSocketSession.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "AsyncSocketImpl.h"

AsyncSocketSession::AsyncSocketSession(boost::asio::io_context& ioContext,
                                       boost::weak_ptr<AsyncSocketImpl> owner)
    : mSocket(ioContext), mOwner(std::move(owner)) {}

void AsyncSocketSession::start() {
    // Request-reply traffic of small packets: without this, Nagle's algorithm
    // holds a request behind the peer's delayed acknowledgement (~40 ms each).
    boost::system::error_code ignored;
    mSocket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Writers on other threads send straight away and must never block.
    mSocket.non_blocking(true, ignored);
    startRead();
}

void AsyncSocketSession::stop() {
    mStopped = true;
    closeSocket();
}

void AsyncSocketSession::startRead() {
    Self self = shared_from_this();
    mSocket.async_read_some(
        boost::asio::buffer(mReadBuffer),
        [self](const boost::system::error_code& error, std::size_t length) { self->onRead(error, length); });
}

void AsyncSocketSession::onRead(const boost::system::error_code& error, std::size_t length) {
    if (mStopped) {
        return;
    }
    if (error) {
        lost();
        return;
    }
    mPendingOffset = 0;
    mPendingLength = length;
    deliverPending();
}

void AsyncSocketSession::deliverPending() {
    const boost::shared_ptr<AsyncSocketImpl> owner = mOwner.lock();
    if (mStopped || !owner) {
        return;
    }
    while (mPendingOffset < mPendingLength) {
        const std::size_t taken =
            owner->deliver(mReadBuffer.data() + mPendingOffset, mPendingLength - mPendingOffset);
        if (taken == 0) {
            // The receiver is full: leave the rest in the socket until it has room.
            mReadPaused = true;
            return;
        }
        mPendingOffset += taken;
    }
    mReadPaused = false;
    // After a failed write the socket is closed and this read reports the loss.
    startRead();
}

void AsyncSocketSession::resume() {
    if (mReadPaused) {
        deliverPending();
    }
}

// Reported once: the session stops itself before telling its endpoint.
void AsyncSocketSession::lost() {
    stop();
    if (const boost::shared_ptr<AsyncSocketImpl> owner = mOwner.lock()) {
        owner->sessionLost();
    }
}

bool AsyncSocketSession::write(const std::vector<char>& data) {
    {
        boost::mutex::scoped_lock lock(mWriteMutex);
        if (!mWritable) {
            return false;
        }
        if (mWriterBusy) {
            // The write in flight, or the step promised, takes these too.
            mWriteQueue.insert(mWriteQueue.end(), data.begin(), data.end());
            return true;
        }
        // Straight into the socket when it has room: waking the I/O thread for
        // every request would double the time a small exchange takes.
        const std::size_t sent = sendNow(data);
        if (sent == data.size()) {
            return true;
        }
        mWriteQueue.assign(data.begin() + static_cast<std::ptrdiff_t>(sent), data.end());
        mWriterBusy = true;
    }
    Self self = shared_from_this();
    boost::asio::post(mSocket.get_executor(), [self] { self->startWrite(); });
    return true;
}

// Under the write lock, so the I/O thread cannot close the socket meanwhile.
// An error leaves the bytes to the I/O thread's write, which reports the loss.
std::size_t AsyncSocketSession::sendNow(const std::vector<char>& data) {
    boost::system::error_code error;
    return mSocket.send(boost::asio::buffer(data), 0, error);
}

void AsyncSocketSession::startWrite() {
    if (mStopped) {
        return;
    }
    boost::shared_ptr<std::vector<char>> buffer = boost::make_shared<std::vector<char>>();
    {
        // Everything queued meanwhile leaves in one buffer.
        boost::mutex::scoped_lock lock(mWriteMutex);
        if (mWriteQueue.empty()) {
            mWriterBusy = false;
            return;
        }
        buffer->swap(mWriteQueue);
    }
    Self self = shared_from_this();
    boost::asio::async_write(
        mSocket, boost::asio::buffer(*buffer),
        [self, buffer](const boost::system::error_code& error, std::size_t) { self->onWrite(error); });
}

void AsyncSocketSession::onWrite(const boost::system::error_code& error) {
    if (mStopped) {
        return;
    }
    if (error) {
        // The reading side notices the closed socket and reports the loss.
        closeSocket();
        return;
    }
    startWrite();
}

void AsyncSocketSession::closeSocket() {
    boost::mutex::scoped_lock lock(mWriteMutex);
    mWritable = false;
    boost::system::error_code ignored;
    mSocket.close(ignored);
}
