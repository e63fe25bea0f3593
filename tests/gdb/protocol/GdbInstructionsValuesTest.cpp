// The request layer's value helpers: hexadecimal text and register values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/GdbInstructions.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

TEST(GdbInstructionsHex, AppendsAndParses) {
    std::string text;
    // appendByte adds two lowercase hexadecimal digits per byte, so 0x0A becomes "0a" and 0xFF
    // becomes "ff".
    GdbInstructions::appendByte(text, 0x0A);
    GdbInstructions::appendByte(text, 0xFF);
    EXPECT_EQ(text, "0aff");
    unsigned value = 99;
    EXPECT_TRUE(GdbInstructions::parseHex("1F", value));
    EXPECT_EQ(value, 0x1Fu);
    // Text without hexadecimal digits is still accepted, and it leaves value at 0 rather than at
    // its earlier 99.
    EXPECT_TRUE(GdbInstructions::parseHex("xy", value));
    EXPECT_EQ(value, 0u);
}

struct RegisterCase {
    Bytes bytes;
    bool littleEndian;
    std::uint32_t value;
};

class GdbRegisterValue : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(GdbRegisterValue, KeepsTheLowOrder32Bits) {
    EXPECT_EQ(GdbInstructions::registerValue(GetParam().bytes, GetParam().littleEndian), GetParam().value);
}

// For little-endian values the first four bytes are read low byte first; for big-endian values the
// last four are read. So the 12-byte cases give 0x04030201 and 0x090A0B0C, two bytes widen to 32
// bits, and no bytes give 0.
INSTANTIATE_TEST_SUITE_P(
    Widths, GdbRegisterValue,
    ::testing::Values(RegisterCase{{0x23, 0x01, 0x00, 0x00}, true, 0x123},
                      RegisterCase{{0x00, 0x00, 0x01, 0x23}, false, 0x123},
                      RegisterCase{{0x34, 0x12}, true, 0x1234}, RegisterCase{{0x12, 0x34}, false, 0x1234},
                      RegisterCase{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true, 0x04030201},
                      RegisterCase{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, 0x090A0B0C},
                      RegisterCase{{}, true, 0}));

}  // namespace
