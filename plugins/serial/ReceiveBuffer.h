#pragma once

#include <boost/circular_buffer.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <vector>

// Received bytes waiting for the adapter's reader, with the device-lost event
// that follows them. It never drops a byte: what does not fit is refused, and
// the reader is told when taking made room again.
class ReceiveBuffer {
public:
    static constexpr std::size_t kCapacity = 4096;

    ReceiveBuffer();
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    // Empty, no event pending.
    void reset();
    // Takes what fits and returns how many bytes that was. Bytes that come
    // while a lost-device event is pending wait until it has been taken, so
    // that the reader sees the loss before anything from the next device.
    std::size_t push(const char* data, std::size_t length);
    // Records one event, however often the device is reported lost before the
    // reader takes it.
    void markPeerClosed();
    // Waits up to the time-out for maxCount bytes (a full buffer counts as
    // enough) or an event. True with bytes appended (oldest first, at most
    // maxCount), or with nothing appended when it took the event instead.
    // resumeReader tells whether a refused push can now be offered again.
    bool take(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs, bool& resumeReader);
    int count() const;

private:
    mutable boost::mutex mMutex;
    boost::condition_variable mChanged;
    boost::circular_buffer<char> mBytes;
    bool mPeerClosed;
    bool mPushRefused;
};
