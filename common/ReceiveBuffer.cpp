/*
 * Keeps received bytes in a fixed ring under one mutex. push copies in what fits and records any
 * refusal, and markPeerClosed sets the end flag. take waits on the condition variable, then copies
 * bytes out or consumes the end flag. mWanted lets push wake the reader only once its request is
 * met. The refusal is reported back through resumeReader after take frees room.
 */
#include "vuk/common/ReceiveBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

ReceiveBuffer::ReceiveBuffer(std::size_t capacity)
    : mBytes(capacity), mHead(0), mSize(0), mWanted(0), mPeerClosed(false), mPushRefused(false) {}

void ReceiveBuffer::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHead = 0;
    mSize = 0;
    mPeerClosed = false;
    mPushRefused = false;
}

std::size_t ReceiveBuffer::push(const char* data, std::size_t length) {
    std::size_t taken = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mPeerClosed) {
            // With capacity 8, 6 bytes held and 5 offered, only 2 are taken.
            taken = std::min(length, mBytes.size() - mSize);
            copyIn(data, taken);
        }
        // Any shortfall, including a refusal while closed, is remembered until take reports it.
        mPushRefused = taken < length;
        wake = mWanted > 0 && readerSatisfied(mWanted);
    }
    // Waking the reader for less than it waits for would only cost it a futile round.
    if (wake) {
        mChanged.notify_all();
    }
    return taken;
}

void ReceiveBuffer::markPeerClosed() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPeerClosed = true;
    }
    mChanged.notify_all();
}

bool ReceiveBuffer::take(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs,
                         bool& resumeReader) {
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Capped at capacity, since a larger request could never be met.
    const std::size_t wanted = std::min<std::size_t>(maxCount, mBytes.size());
    std::unique_lock<std::mutex> lock(mMutex);
    // A zero time-out never waits, but bytes already there are still returned.
    if (!readerSatisfied(wanted) && timeoutMs > 0) {
        mWanted = wanted;
        mChanged.wait_until(lock, deadline, [&] { return readerSatisfied(wanted); });
        mWanted = 0;
    }
    resumeReader = false;
    if (mSize > 0) {
        const std::size_t count = std::min<std::size_t>(maxCount, mSize);
        copyOut(data, count);
        // Room is announced only when a refused push happened and bytes were freed.
        resumeReader = mPushRefused && count > 0;
    } else if (mPeerClosed) {
        // The event is consumed only after every byte that came before it has been read.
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

bool ReceiveBuffer::ready(unsigned short maxCount) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return readerSatisfied(std::min<std::size_t>(maxCount, mBytes.size()));
}

int ReceiveBuffer::count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mSize);
}

// At most two pieces each way: up to the end of the storage, then from its start.
void ReceiveBuffer::copyIn(const char* data, std::size_t length) {
    // With capacity 8, head 6 and size 3, the tail index is 1.
    const std::size_t tail = (mHead + mSize) % mBytes.size();
    const std::size_t first = std::min(length, mBytes.size() - tail);
    std::memcpy(mBytes.data() + tail, data, first);
    // When everything fitted before the end, this second copy is empty.
    std::memcpy(mBytes.data(), data + first, length - first);
    mSize += length;
}

void ReceiveBuffer::copyOut(std::vector<char>& data, std::size_t length) {
    const std::size_t first = std::min(length, mBytes.size() - mHead);
    data.insert(data.end(), mBytes.data() + mHead, mBytes.data() + mHead + first);
    data.insert(data.end(), mBytes.data(), mBytes.data() + (length - first));
    mSize -= length;
    // An emptied ring starts over at the front, so small exchanges stay in one place.
    mHead = mSize == 0 ? 0 : (mHead + length) % mBytes.size();
}
