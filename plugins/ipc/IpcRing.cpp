/*
 * Implements the single-writer, single-reader byte ring over positions in shared memory. Positions
 * count every byte ever written or taken, so their difference is the fill level and each modulo
 * capacity is an index into the data. A copy that crosses the end is split into two parts. write()
 * and read() check that difference against the capacity before touching any byte and return Broken
 * otherwise. The wakeAt and drainWaited fields let each side decide whether the other needs its
 * doorbell rung.
 */
#include "IpcRing.h"

#include <algorithm>
#include <cstring>

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the positions are shared between processes");

IpcRing::IpcRing() : mShared(nullptr), mData(nullptr), mCapacity(0) {}

void IpcRing::attach(Shared* shared, char* data, std::size_t capacity) {
    mShared = shared;
    mData = data;
    mCapacity = capacity;
}

IpcRing::Result IpcRing::write(const char* data, std::size_t size) {
    const std::uint64_t written = mShared->written.load(std::memory_order_relaxed);
    const std::uint64_t taken = mShared->taken.load(std::memory_order_acquire);
    // The subtraction is unsigned, so a taken beyond written wraps to a huge value and is caught
    // too: capacity 100, written 150, taken 40 gives 110, Broken.
    if (written - taken > mCapacity) {
        return Result::Broken;
    }
    // Compared as free space, so size plus fill cannot overflow: capacity 100, fill 70, 30 bytes
    // fit, and 31 give NoRoom with nothing written.
    if (size > mCapacity - (written - taken)) {
        return Result::NoRoom;
    }
    // Capacity 100, written 290, size 20: start 90, first 10 bytes go to 90..99 and the other 10
    // to 0..9.
    const std::size_t start = static_cast<std::size_t>(written % mCapacity);
    const std::size_t first = std::min(size, mCapacity - start);
    std::memcpy(mData + start, data, first);
    std::memcpy(mData, data + first, size - first);
    // Ordered with the reader's wish (see readerWaits): a reader that asked
    // after this store sees the bytes before it sleeps.
    mShared->written.store(written + size);
    return Result::Done;
}

bool IpcRing::readerWaits() const { return mShared->written.load() >= mShared->wakeAt.load(); }

void IpcRing::waitForDrain(bool waiting) { mShared->drainWaited.store(waiting ? 1 : 0); }

void IpcRing::wakeAfter(std::size_t count) {
    // An absolute position: with taken 500 and count 12, readerWaits holds once written reaches
    // 512.
    mShared->wakeAt.store(mShared->taken.load(std::memory_order_relaxed) + count);
}

bool IpcRing::writerWaits() const { return mShared->drainWaited.load() != 0; }

bool IpcRing::drained() const {
    // Equal positions mean the reader took everything; close waits on this to flush.
    return mShared->taken.load(std::memory_order_acquire) == mShared->written.load(std::memory_order_relaxed);
}

bool IpcRing::waiting(std::size_t& count) const {
    const std::uint64_t taken = mShared->taken.load(std::memory_order_relaxed);
    const std::uint64_t written = mShared->written.load();
    // The same sanity check as in write, from the reading side.
    if (written - taken > mCapacity) {
        count = 0;
        return false;
    }
    count = static_cast<std::size_t>(written - taken);
    return true;
}

IpcRing::Result IpcRing::read(std::vector<char>& data, std::size_t most, std::size_t& count) {
    count = 0;
    std::size_t available = 0;
    if (!waiting(available)) {
        return Result::Broken;
    }
    count = std::min(available, most);
    const std::uint64_t taken = mShared->taken.load(std::memory_order_relaxed);
    const std::size_t start = static_cast<std::size_t>(taken % mCapacity);
    const std::size_t first = std::min(count, mCapacity - start);
    // Two inserts for the wrap; the second is empty when the stretch does not cross the end.
    data.insert(data.end(), mData + start, mData + start + first);
    data.insert(data.end(), mData, mData + (count - first));
    // Released after the copy, and the writer loads taken with acquire, so it never overwrites
    // bytes still being copied out.
    mShared->taken.store(taken + count, std::memory_order_release);
    return Result::Done;
}
