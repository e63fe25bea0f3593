/*
 * Keeps queued bytes in a deque of fixed blocks mapped outside the heap, reading from mHead in the
 * first block and writing at mTail in the last. append secures every block it needs before copying
 * anything. front exposes up to 64 pieces without copying, and consume releases blocks as they
 * empty. Every released block goes through releaseBlock, which keeps one spare that takeBlock
 * reuses before mapping a new one.
 */
#include "SendQueue.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// The size of a huge page on x86-64.
const std::size_t SendQueue::kBlockSize = 2 * 1024 * 1024;

namespace {

// Mapped apart from the heap, aligned to its size, so that the system can
// give it one huge page and takes it back whole when it is unmapped.
char* mapBlock() {
    // Twice the block size is mapped so that a block-aligned block surely fits inside, and the
    // surplus on either side is unmapped.
    const std::size_t span = 2 * SendQueue::kBlockSize;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    char* const start = static_cast<char*>(mapped);
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) % SendQueue::kBlockSize;
    // For example, with 2 MiB blocks and start lying 0.5 MiB past a boundary, the block begins 1.5
    // MiB later.
    char* const block = start + (misalignment == 0 ? 0 : SendQueue::kBlockSize - misalignment);
    if (block != start) {
        ::munmap(start, static_cast<std::size_t>(block - start));
    }
    char* const blockEnd = block + SendQueue::kBlockSize;
    if (blockEnd != start + span) {
        ::munmap(blockEnd, static_cast<std::size_t>(start + span - blockEnd));
    }
    // Advice only: where huge pages are off, the block takes small ones.
    ::madvise(block, SendQueue::kBlockSize, MADV_HUGEPAGE);
    return block;
}

}  // namespace

SendQueue::SendQueue(std::size_t capacity)
    : mCapacity(capacity), mHead(0), mTail(kBlockSize), mHeld(0), mSpare(nullptr) {}

SendQueue::~SendQueue() {
    clear();
    if (mSpare) {
        ::munmap(mSpare, kBlockSize);
    }
}

bool SendQueue::append(const char* data, std::size_t length) {
    std::vector<char*> fresh;
    // Written as mCapacity - mHeld so that no sum can overflow; every successful append keeps
    // mHeld within mCapacity.
    if (length > mCapacity - mHeld || !takeBlocksFor(length, fresh)) {
        return false;
    }
    auto next = fresh.begin();
    while (length > 0) {
        if (mTail == kBlockSize) {
            mBlocks.push_back(*next++);
            mTail = 0;
        }
        const std::size_t part = std::min(length, kBlockSize - mTail);
        std::memcpy(mBlocks.back() + mTail, data, part);
        mTail += part;
        mHeld += part;
        data += part;
        length -= part;
    }
    return true;
}

// All of the blocks or none, so that running out of memory leaves the queue as it was.
bool SendQueue::takeBlocksFor(std::size_t length, std::vector<char*>& fresh) {
    // For example, mTail at 1.5 MiB leaves 0.5 MiB of room; 3 MiB more then takes two blocks, as
    // room grows to 2.5 and then to 4.5 MiB.
    for (std::size_t room = kBlockSize - mTail; room < length; room += kBlockSize) {
        char* block = takeBlock();
        if (!block) {
            for (char* unused : fresh) {
                releaseBlock(unused);
            }
            return false;
        }
        fresh.push_back(block);
    }
    return true;
}

SendQueue::Pieces SendQueue::front() const {
    Pieces pieces;
    // Stops at the vector's fixed 64 pieces; later bytes are returned by a call made after
    // consume.
    for (std::size_t i = 0; i < mBlocks.size() && pieces.size() < pieces.capacity(); ++i) {
        const std::size_t begin = i == 0 ? mHead : 0;
        const std::size_t end = i + 1 == mBlocks.size() ? mTail : kBlockSize;
        pieces.push_back(boost::asio::buffer(mBlocks[i] + begin, end - begin));
    }
    return pieces;
}

void SendQueue::consume(std::size_t length) {
    length = std::min(length, mHeld);
    mHeld -= length;
    while (length > 0) {
        const std::size_t inFirst = (mBlocks.size() == 1 ? mTail : kBlockSize) - mHead;
        const std::size_t part = std::min(length, inFirst);
        mHead += part;
        length -= part;
        // The last block stays even when fully read, since mTail still marks where the next append
        // goes.
        if (part == inFirst && mBlocks.size() > 1) {
            releaseBlock(mBlocks.front());
            mBlocks.pop_front();
            mHead = 0;
        }
    }
    if (mHeld == 0) {
        // Once nothing is held, the last block is released too and the positions are reset.
        clear();
    }
}

void SendQueue::clear() {
    for (char* block : mBlocks) {
        releaseBlock(block);
    }
    mBlocks.clear();
    mHead = 0;
    mTail = kBlockSize;
    mHeld = 0;
}

char* SendQueue::takeBlock() {
    char* block = mSpare;
    mSpare = nullptr;
    return block ? block : mapBlock();
}

void SendQueue::releaseBlock(char* block) {
    if (mSpare) {
        ::munmap(block, kBlockSize);
    } else {
        mSpare = block;
    }
}
