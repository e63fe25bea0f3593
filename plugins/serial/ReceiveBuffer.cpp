/*
 * Keeps received bytes under one mutex and wakes the reader through one condition variable each
 * time push or markPeerClosed changes the state. A push takes what fits and records whether any
 * was refused. take waits for enough bytes or the event, hands out the oldest bytes first, and
 * sets resumeReader once a refused push may be offered again.
 */
#include "ReceiveBuffer.h"

#include <algorithm>
#include <boost/chrono/system_clocks.hpp>

ReceiveBuffer::ReceiveBuffer() : mBytes(kCapacity), mPeerClosed(false), mPushRefused(false) {}

void ReceiveBuffer::reset() {
    boost::mutex::scoped_lock lock(mMutex);
    mBytes.clear();
    mPeerClosed = false;
    mPushRefused = false;
}

std::size_t ReceiveBuffer::push(const char* data, std::size_t length) {
    std::size_t taken = 0;
    {
        boost::mutex::scoped_lock lock(mMutex);
        if (!mPeerClosed) {
            // reserve() is the free room in the fixed 4096-byte ring; for example, with 4000 held
            // and 200 offered, 96 are taken.
            taken = std::min(length, mBytes.reserve());
            mBytes.insert(mBytes.end(), data, data + taken);
        }
        mPushRefused = taken < length;
    }
    mChanged.notify_all();
    return taken;
}

void ReceiveBuffer::markPeerClosed() {
    {
        boost::mutex::scoped_lock lock(mMutex);
        mPeerClosed = true;
    }
    mChanged.notify_all();
}

bool ReceiveBuffer::take(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs,
                         bool& resumeReader) {
    const boost::chrono::steady_clock::time_point deadline =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeoutMs);
    const std::size_t wanted = std::min<std::size_t>(maxCount, kCapacity);
    boost::mutex::scoped_lock lock(mMutex);
    // Because wanted is capped at kCapacity, a full buffer ends the wait; a maxCount of 0 ends it
    // at once.
    mChanged.wait_until(lock, deadline, [&] { return mBytes.size() >= wanted || mPeerClosed; });
    resumeReader = false;
    if (!mBytes.empty()) {
        const std::size_t count = std::min<std::size_t>(maxCount, mBytes.size());
        data.insert(data.end(), mBytes.begin(), mBytes.begin() + count);
        mBytes.erase_begin(count);
        resumeReader = mPushRefused && count > 0;
    } else if (mPeerClosed) {
        // Bytes are always handed out before the event, so the event is reported only once the
        // buffer is empty.
        mPeerClosed = false;
        resumeReader = mPushRefused;
    } else {
        return false;
    }
    if (resumeReader) {
        mPushRefused = false;
    }
    return true;
}

int ReceiveBuffer::count() const {
    boost::mutex::scoped_lock lock(mMutex);
    return static_cast<int>(mBytes.size());
}
