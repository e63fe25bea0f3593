/*
 * Walks a borrowed payload from a given offset, and each read advances the offset only after
 * holds() confirms the bytes are there.
 */
#include "ExtModePayloadReader.h"

#include <cstring>

ExtModePayloadReader::ExtModePayloadReader(const std::vector<char>& payload, std::size_t offset)
    : mPayload(payload), mOffset(offset) {}

bool ExtModePayloadReader::holds(std::uint64_t count, std::size_t elementSize) const {
    // An offset past the end counts as nothing left rather than wrapping.
    const std::uint64_t remaining = mOffset <= mPayload.size() ? mPayload.size() - mOffset : 0;
    // Divides instead of multiplying, so a huge count cannot overflow; with 10 bytes left and
    // 4-byte elements, at most 2 fit.
    return count <= remaining / elementSize;
}

template <typename T>
bool ExtModePayloadReader::read(T& value) {
    if (!holds(1, sizeof(T))) {
        return false;
    }
    std::memcpy(&value, mPayload.data() + mOffset, sizeof(T));
    mOffset += sizeof(T);
    return true;
}

bool ExtModePayloadReader::readInt(std::int32_t& value) { return read(value); }

bool ExtModePayloadReader::readFloat(float& value) { return read(value); }

bool ExtModePayloadReader::readDouble(double& value) { return read(value); }

bool ExtModePayloadReader::readBytes(std::size_t count, const char*& data) {
    if (!holds(count, 1)) {
        return false;
    }
    // Points into the payload and is valid only while that vector is unchanged.
    data = mPayload.data() + mOffset;
    mOffset += count;
    return true;
}
