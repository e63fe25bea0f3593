/*
 * Builds payloads in a per-thread scratch vector that outlives each builder; bytes() copies out
 * just the used prefix.
 */
#include "ExtModePayloadBuilder.h"

#include <algorithm>

namespace {

const std::size_t kInitialBytes = 64 * 1024;
// What a thread keeps between messages; a larger payload's memory goes back.
const std::size_t kKeptBytes = 1024 * 1024;

std::vector<char>& threadScratch() {
    static thread_local std::vector<char> scratch;
    return scratch;
}

}  // namespace

ExtModePayloadBuilder::ExtModePayloadBuilder() : mScratch(threadScratch()) {}

ExtModePayloadBuilder::~ExtModePayloadBuilder() {
    // Scratch grown past 1 MiB is freed by swapping it with an empty vector.
    if (mScratch.size() > kKeptBytes) {
        std::vector<char>().swap(mScratch);
    }
}

std::size_t ExtModePayloadBuilder::size() const { return mSize; }

void ExtModePayloadBuilder::clear() { mSize = 0; }

std::vector<char> ExtModePayloadBuilder::bytes() const {
    return std::vector<char>(mScratch.begin(), mScratch.begin() + static_cast<std::ptrdiff_t>(mSize));
}

void ExtModePayloadBuilder::grow(std::size_t count) {
    // At least doubles, with 64 KiB as the floor: an empty scratch putting 8 bytes gets 65536, and
    // a full 64 KiB one putting 100 gets 131072.
    mScratch.resize(std::max({kInitialBytes, 2 * mScratch.size(), mSize + count}));
}
