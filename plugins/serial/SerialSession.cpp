#include "SerialSession.h"

#include <sys/file.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <utility>

SerialSession::SerialSession(boost::asio::io_context& ioContext, DataHandler onData, LossHandler onLoss)
    : mPort(ioContext),
      mOnData(std::move(onData)),
      mOnLoss(std::move(onLoss)),
      mOpen(false),
      mPendingOffset(0),
      mPendingLength(0),
      mReadPaused(false),
      mWriting(false) {}

SerialSession::OpenResult SerialSession::open(const std::string& path, const SerialLineSettings& settings,
                                              std::string& reason) {
    boost::system::error_code failed;
    // Non-blocking, not as controlling terminal, raw mode.
    mPort.open(path, failed);
    if (failed) {
        reason = failed.message();
        return OpenResult::Unavailable;
    }
    // flock rather than TIOCEXCL, which does not keep out root.
    if (::flock(mPort.native_handle(), LOCK_EX | LOCK_NB) != 0) {
        reason = "in use by another program";
        mPort.close(failed);
        return OpenResult::Unavailable;
    }
    if (!settings.applyTo(mPort.native_handle(), reason)) {
        mPort.close(failed);
        return OpenResult::Refused;
    }
    mOpen = true;
    return OpenResult::Opened;
}

bool SerialSession::apply(const SerialLineSettings& settings, std::string& reason) {
    if (!mOpen) {
        reason = SerialLineSettings::kBaudRateRefused;
        return false;
    }
    return settings.applyTo(mPort.native_handle(), reason);
}

void SerialSession::startReading() {
    const boost::shared_ptr<SerialSession> self = shared_from_this();
    mPort.async_read_some(
        boost::asio::buffer(mReadBuffer),
        [self](const boost::system::error_code& error, std::size_t length) { self->onRead(error, length); });
}

void SerialSession::onRead(const boost::system::error_code& error, std::size_t length) {
    if (!mOpen) {
        return;
    }
    if (error) {
        fail();
        return;
    }
    mPendingOffset = 0;
    mPendingLength = length;
    deliverPending();
}

void SerialSession::deliverPending() {
    while (mPendingOffset < mPendingLength) {
        const std::size_t taken =
            mOnData(mReadBuffer.data() + mPendingOffset, mPendingLength - mPendingOffset);
        if (taken == 0) {
            // The rest stays here, and further bytes in the device, until there is room.
            mReadPaused = true;
            return;
        }
        mPendingOffset += taken;
    }
    mReadPaused = false;
    startReading();
}

void SerialSession::resumeReading() {
    if (mOpen && mReadPaused) {
        deliverPending();
    }
}

bool SerialSession::write(const std::vector<char>& data) {
    {
        boost::mutex::scoped_lock lock(mWriteMutex);
        if (!mOpen) {
            return false;
        }
        mWriteQueue.insert(mWriteQueue.end(), data.begin(), data.end());
    }
    const boost::shared_ptr<SerialSession> self = shared_from_this();
    boost::asio::post(mPort.get_executor(), [self] { self->startWrite(); });
    return true;
}

void SerialSession::startWrite() {
    if (!mOpen || mWriting) {
        return;
    }
    // Everything queued meanwhile leaves in one write.
    const boost::shared_ptr<std::vector<char>> buffer = boost::make_shared<std::vector<char>>();
    {
        boost::mutex::scoped_lock lock(mWriteMutex);
        buffer->swap(mWriteQueue);
    }
    if (buffer->empty()) {
        return;
    }
    mWriting = true;
    const boost::shared_ptr<SerialSession> self = shared_from_this();
    boost::asio::async_write(
        mPort, boost::asio::buffer(*buffer),
        [self, buffer](const boost::system::error_code& error, std::size_t) { self->onWrite(error); });
}

void SerialSession::onWrite(const boost::system::error_code& error) {
    mWriting = false;
    if (!mOpen) {
        return;
    }
    if (error) {
        fail();
        return;
    }
    startWrite();
}

void SerialSession::fail() {
    close();
    mOnLoss();
}

void SerialSession::close() {
    {
        boost::mutex::scoped_lock lock(mWriteMutex);
        mOpen = false;
        mWriteQueue.clear();
    }
    boost::system::error_code ignored;
    mPort.close(ignored);
}
