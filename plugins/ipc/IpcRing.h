#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// One direction of the link: a byte ring in shared memory with exactly one
// writing and one reading process. The positions only grow; the writer
// publishes its position after the bytes (release), the reader after taking
// them, so neither ever sees a half-written stretch. Positions that a broken
// or hostile peer wrote are checked before any byte is touched.
class IpcRing {
public:
    struct Shared {
        alignas(64) std::atomic<std::uint64_t> written;
        alignas(64) std::atomic<std::uint64_t> taken;
        // The reader's wish: to be woken once `written` reaches it.
        alignas(64) std::atomic<std::uint64_t> wakeAt;
        // Set while the writer waits for the reader to take everything.
        std::atomic<std::uint32_t> drainWaited;
    };

    enum class Result { Done, NoRoom, Broken };

    IpcRing();
    IpcRing(const IpcRing&) = delete;
    IpcRing& operator=(const IpcRing&) = delete;

    void attach(Shared* shared, char* data, std::size_t capacity);
    std::size_t capacity() const { return mCapacity; }

    // Writer: all bytes or none.
    Result write(const char* data, std::size_t size);
    // Writer: whether the reader asked to be woken by now.
    bool readerWaits() const;
    // Writer: whether the reader has taken everything.
    bool drained() const;
    void waitForDrain(bool waiting);

    // Reader: the bytes waiting; false when the positions make no sense.
    bool waiting(std::size_t& count) const;
    // Reader: appends up to `most` bytes.
    Result read(std::vector<char>& data, std::size_t most, std::size_t& count);
    // Reader: to be woken once `count` more bytes than it has taken are there.
    void wakeAfter(std::size_t count);
    // Reader: whether the writer waits for the ring to drain.
    bool writerWaits() const;

private:
    Shared* mShared;
    char* mData;
    std::size_t mCapacity;
};
