#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

// Puts packed fields one after the other into memory that stays with the
// thread, so that large replies take no fresh pages for every message; the
// finished payload is one allocation of the exact size. One builder at a time
// per thread.
class ExtModePayloadBuilder {
public:
    ExtModePayloadBuilder();
    ~ExtModePayloadBuilder();
    ExtModePayloadBuilder(const ExtModePayloadBuilder&) = delete;
    ExtModePayloadBuilder& operator=(const ExtModePayloadBuilder&) = delete;

    template <typename T>
    void put(T value) {
        putBytes(reinterpret_cast<const char*>(&value), sizeof(T));
    }

    void putBytes(const char* data, std::size_t count) {
        if (mScratch.size() - mSize < count) {
            grow(count);
        }
        std::memcpy(mScratch.data() + mSize, data, count);
        mSize += count;
    }

    // Overwrites a value put earlier.
    template <typename T>
    void putAt(std::size_t offset, T value) {
        std::memcpy(mScratch.data() + offset, &value, sizeof(T));
    }

    std::size_t size() const;
    void clear();
    std::vector<char> bytes() const;

private:
    void grow(std::size_t count);

    std::vector<char>& mScratch;
    std::size_t mSize = 0;
};
