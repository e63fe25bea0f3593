#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Builds a byte string of fixed-width values in a chosen byte order.
class ByteEncoder {
public:
    explicit ByteEncoder(bool littleEndian) : mLittleEndian(littleEndian) {}

    void byte(std::uint8_t value) { mOut += static_cast<char>(value); }
    void half(std::uint16_t value) { put(value, 2); }
    void word(std::uint32_t value) { put(value, 4); }
    void raw(const void* data, std::size_t count);
    const std::string& str() const { return mOut; }

private:
    void put(std::uint32_t value, unsigned int count);

    bool mLittleEndian;
    std::string mOut;
};
