#include "SerialSession.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

const std::size_t SerialSession::kMaxHeldBytes = 64 * 1024 * 1024;

namespace {

const char* const kBusy = "Unable to open port: busy (in use by another program).";

// A failure that another try a moment later would meet again, told the user
// at once; anything else may pass, and the next try is worth making.
bool describeLasting(int error, std::string& reason) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            reason = "Unable to open port: no such device.";
            return true;
        case EACCES:
        case EPERM:
        case EROFS:
            reason = "Unable to open port: permission denied.";
            return true;
        case EBUSY:
            reason = kBusy;
            return true;
        default:
            return false;
    }
}

}  // namespace

SerialSession::SerialSession(boost::asio::io_context& ioContext, DataHandler onData, LossHandler onLoss)
    : mPort(ioContext),
      mOnData(std::move(onData)),
      mOnLoss(std::move(onLoss)),
      mOpen(false),
      mPendingOffset(0),
      mPendingLength(0),
      mReadPaused(false),
      mWriteQueue(kMaxHeldBytes),
      mWriting(false) {}

SerialSession::OpenResult SerialSession::open(const std::string& path, const SerialLineSettings& settings,
                                              std::string& reason) {
    boost::system::error_code failed;
    // Non-blocking, not as controlling terminal, raw mode.
    mPort.open(path, failed);
    if (failed) {
        if (describeLasting(failed.value(), reason)) {
            return OpenResult::Refused;
        }
        reason = failed.message();
        return OpenResult::Unavailable;
    }
    if (!lockExclusively(reason)) {
        mPort.close(failed);
        return OpenResult::Refused;
    }
    if (!settings.applyTo(mPort.native_handle(), reason)) {
        ::ioctl(mPort.native_handle(), TIOCNXCL);
        mPort.close(failed);
        return OpenResult::Refused;
    }
    mOpen = true;
    return OpenResult::Opened;
}

// flock keeps out programs that lock too, root among them; TIOCEXCL every
// other program but root's.
bool SerialSession::lockExclusively(std::string& reason) {
    const int descriptor = mPort.native_handle();
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        reason = kBusy;
        return false;
    }
    if (::ioctl(descriptor, TIOCEXCL) != 0) {
        reason = "Unable to open port: not a terminal.";
        return false;
    }
    return true;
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
    boost::mutex::scoped_lock lock(mWriteMutex);
    if (!mOpen) {
        return false;
    }
    if (mWriting) {
        return mWriteQueue.append(data.data(), data.size());
    }
    if (data.size() > kMaxHeldBytes) {
        return false;
    }
    // With nothing queued the caller writes itself: handing every send to the
    // I/O thread would cost a wake-up each. An error is left to that thread,
    // which meets it again and reports the loss.
    const ssize_t length = ::write(mPort.native_handle(), data.data(), data.size());
    const std::size_t written = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (written == data.size()) {
        return true;
    }
    if (!mWriteQueue.append(data.data() + written, data.size() - written)) {
        // Out of memory, with the device holding the start of it.
        return false;
    }
    mWriting = true;
    const boost::shared_ptr<SerialSession> self = shared_from_this();
    boost::asio::post(mPort.get_executor(), [self] { self->writeQueued(); });
    return true;
}

// The device's own write operation, not a wait for room followed by ours:
// Asio tries the write at once and waits only when the device is full,
// where a wait of its own re-arms the descriptor (one more call) every time.
void SerialSession::writeQueued() {
    if (!mOpen) {
        return;
    }
    SendQueue::Pieces pieces;
    {
        boost::mutex::scoped_lock lock(mWriteMutex);
        pieces = mWriteQueue.front();
    }
    // Writers only append, so the pieces stay where they are until onWritten drops them.
    const boost::shared_ptr<SerialSession> self = shared_from_this();
    mPort.async_write_some(pieces, [self](const boost::system::error_code& error, std::size_t length) {
        self->onWritten(error, length);
    });
}

void SerialSession::onWritten(const boost::system::error_code& error, std::size_t length) {
    if (!mOpen) {
        return;
    }
    if (error) {
        fail();
        return;
    }
    {
        boost::mutex::scoped_lock lock(mWriteMutex);
        mWriteQueue.consume(length);
        if (mWriteQueue.empty()) {
            mWriting = false;
            return;
        }
    }
    writeQueued();
}

void SerialSession::fail() {
    close();
    mOnLoss();
}

void SerialSession::close() {
    boost::mutex::scoped_lock lock(mWriteMutex);
    if (mOpen) {
        // The next opening, ours or another program's, must not find it locked.
        ::ioctl(mPort.native_handle(), TIOCNXCL);
    }
    mOpen = false;
    boost::system::error_code ignored;
    // First, since a pending write points into the queue.
    mPort.close(ignored);
    mWriteQueue.clear();
}
