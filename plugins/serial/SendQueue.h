#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/container/static_vector.hpp>
#include <cstddef>
#include <deque>
#include <vector>

// Bytes taken for the device and not written yet, oldest first, up to a
// bound. Not locked: its owner locks.
//
// The bytes lie in large blocks that the system can back with huge pages: in
// pages of 4 KiB every page of a burst costs a page fault when it is first
// written, which in a virtual machine costs more than the write to a
// pseudo-terminal that later takes it.
class SendQueue {
public:
    // As many pieces as Asio hands the driver in one writev.
    typedef boost::container::static_vector<boost::asio::const_buffer, 64> Pieces;

    static const std::size_t kBlockSize;

    explicit SendQueue(std::size_t capacity);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // All of the bytes, or none when they would pass the bound (or memory ran out).
    bool append(const char* data, std::size_t length);
    bool empty() const { return mHeld == 0; }
    std::size_t size() const { return mHeld; }
    // The oldest bytes; they stay where they are until consumed, whatever is appended.
    Pieces front() const;
    // Drops the oldest length bytes, at most size().
    void consume(std::size_t length);
    void clear();

private:
    // Blocks beyond the last one's room for length more bytes.
    bool takeBlocksFor(std::size_t length, std::vector<char*>& fresh);
    char* takeBlock();
    void releaseBlock(char* block);

    const std::size_t mCapacity;
    std::deque<char*> mBlocks;
    // Where the oldest byte lies in the first block, and where the next goes
    // in the last; a full last block, or none, reads as mTail == kBlockSize.
    std::size_t mHead;
    std::size_t mTail;
    std::size_t mHeld;
    // One emptied block kept for the next burst, so that a trickle of small
    // sends does not map and fault a block each time the queue runs dry.
    char* mSpare;
};
