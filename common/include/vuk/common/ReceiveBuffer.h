#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

// Received bytes waiting for a plug-in adapter's reader, with the peer-closed
// event that follows them. It never drops a byte: what does not fit is
// refused, and the reader is told when taking made room again. Bytes go in and
// out in bulk, and the reader is woken only once what it waits for is there.
// One reader at a time (the adapters serialise theirs); any thread may push.
class ReceiveBuffer {
public:
    explicit ReceiveBuffer(std::size_t capacity);
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    std::size_t capacity() const { return mBytes.size(); }

    // Empty, no event pending.
    void reset();
    // Takes what fits and returns how many bytes that was. Bytes that come
    // while a peer-closed event is pending wait until it has been taken, so
    // that the reader sees the end before anything from the next peer.
    std::size_t push(const char* data, std::size_t length);
    // Records one event, however often the peer is reported gone before the
    // reader takes it.
    void markPeerClosed();
    // Waits up to the time-out for maxCount bytes (a full buffer counts as
    // enough) or an event. True with bytes appended (oldest first, at most
    // maxCount), or with nothing appended when it took the event instead.
    // resumeReader tells whether a refused push can now be offered again.
    bool take(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs, bool& resumeReader);
    int count() const;
    // Whether take() would return at once with what it waits for.
    bool ready(unsigned short maxCount) const;

private:
    bool readerSatisfied(std::size_t wanted) const { return mSize >= wanted || mPeerClosed; }
    void copyIn(const char* data, std::size_t length);
    void copyOut(std::vector<char>& data, std::size_t length);

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    // A ring: mSize bytes from mHead on, wrapping at the end.
    std::vector<char> mBytes;
    std::size_t mHead;
    std::size_t mSize;
    // What the waiting reader needs before it is worth waking; 0 while none waits.
    std::size_t mWanted;
    bool mPeerClosed;
    bool mPushRefused;
};
