#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads packed little-endian fields from the front of a payload. Every read
// checks the remaining length, so no count inside the payload can make it
// read past the end.
class ExtModePayloadReader {
public:
    ExtModePayloadReader(const std::vector<char>& payload, std::size_t offset);

    bool readInt(std::int32_t& value);
    bool readFloat(float& value);
    bool readDouble(double& value);
    // Points at the next count bytes and skips them.
    bool readBytes(std::size_t count, const char*& data);
    // True if count elements of the given size are still there.
    bool holds(std::uint64_t count, std::size_t elementSize) const;

private:
    template <typename T>
    bool read(T& value);

    const std::vector<char>& mPayload;
    std::size_t mOffset;
};
