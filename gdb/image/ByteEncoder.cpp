/*
 * Appends raw bytes and integers to mOut in the encoder's byte order.
 */
#include "vuk/gdb/image/ByteEncoder.h"

void ByteEncoder::raw(const void* data, std::size_t count) {
    mOut.append(static_cast<const char*>(data), count);
}

// Only the low count bytes: 0x1234 with count 2 gives 34 12 little-endian.
void ByteEncoder::put(std::uint32_t value, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int shift = 8 * (mLittleEndian ? i : count - 1 - i);
        byte(static_cast<std::uint8_t>(value >> shift));
    }
}
