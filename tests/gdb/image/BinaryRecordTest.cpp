/*
 * Exercises BinaryRecord, a byte buffer with a start address and a machine description (byte
 * order, bytes per addressable unit, address width) that is read through a cursor. Typed reads,
 * strings and LEB128 numbers all advance the cursor reported by getPos. Seeks go either by byte
 * offset or by target address, and a refused seek leaves the cursor where it was. Reads that run
 * off the end return zeros or leave outputs untouched instead of reading past the buffer, and a
 * later seek makes the record usable again.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cmath>
#include <sstream>

#include "vuk/gdb/image/BinaryRecord.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Defaults to a little-endian, byte-addressed record at address 0 with 4-byte pointers. The
// MachineArch order is {littleEndian, memory width, address width}, as the summary printed in
// TextSummary shows.
BinaryRecord makeRecord(Bytes bytes, bool littleEndian = true, unsigned int lau = 1, unsigned int start = 0,
                        unsigned int addressWidth = 4) {
    return BinaryRecord(start, std::move(bytes), {littleEndian, lau, addressWidth});
}

// Big-endian bytes 12 34 read as 0x1234, while little-endian ones read as 0x3412. Each read
// advances the cursor by its size, so readLong needs the seek back to 0.
TEST(BinaryRecordTest, ReadsWordsAndLongsInBothByteOrders) {
    BinaryRecord big = makeRecord({0x12, 0x34, 0x56, 0x78}, false);
    EXPECT_EQ(0x1234u, big.readWord());
    EXPECT_EQ(0x5678u, big.readWord());
    ASSERT_TRUE(big.seek(0));
    EXPECT_EQ(0x12345678u, big.readLong());

    BinaryRecord little = makeRecord({0x12, 0x34, 0x56, 0x78}, true);
    EXPECT_EQ(0x3412u, little.readWord());
    ASSERT_TRUE(little.seek(0));
    EXPECT_EQ(0x78563412u, little.readLong());
    ASSERT_TRUE(little.seek(3));
    EXPECT_EQ(0x78, little.readByte());
}

// readAddressPtr reads as many bytes as the address width. With 2 bytes it takes only 34 12,
// giving 0x1234; with 4 bytes it takes all four, giving 0x56781234.
TEST(BinaryRecordTest, ReadsPointersOfTheAddressWidth) {
    BinaryRecord narrow = makeRecord({0x34, 0x12, 0x78, 0x56}, true, 1, 0, 2);
    EXPECT_EQ(0x1234u, narrow.readAddressPtr());
    BinaryRecord wide = makeRecord({0x34, 0x12, 0x78, 0x56}, true, 1, 0, 4);
    EXPECT_EQ(0x56781234u, wide.readAddressPtr());
}

// With 2 bytes per unit, 16 bytes cover the 8 addresses 0x8000..0x8007. seekAddress(0x8003) lands
// on byte (0x8003 - 0x8000) * 2 = 6.
TEST(BinaryRecordTest, WordAddressedRangeAndSeek) {
    BinaryRecord record = makeRecord(Bytes(16), true, 2, 0x8000);
    EXPECT_TRUE(record.addrIsInRange(0x8000));
    EXPECT_TRUE(record.addrIsInRange(0x8007));
    EXPECT_FALSE(record.addrIsInRange(0x8008));
    EXPECT_FALSE(record.addrIsInRange(0x7FFF));
    ASSERT_TRUE(record.seekAddress(0x8003));
    EXPECT_EQ(6u, record.getPos());
    EXPECT_FALSE(record.seekAddress(0x7FFF));
    EXPECT_EQ(6u, record.getPos());
}

TEST(BinaryRecordTest, WordAddressesDoNotWrapIn32Bits) {
    // (0x80000002 - 0) * 2 wraps to 4 in 32 bits, which would land inside the record.
    BinaryRecord record = makeRecord(Bytes(16), true, 2, 0);
    EXPECT_FALSE(record.addrIsInRange(0x80000002));
    EXPECT_FALSE(record.seekAddress(0x80000002));
    EXPECT_EQ(0u, record.getPos());

    // 32 bytes of 2-byte units cover 0xFFFFFFF0..0xFFFFFFFF. The last address must count as in
    // range even though the end of the record would pass 2^32.
    BinaryRecord top = makeRecord(Bytes(32), true, 2, 0xFFFFFFF0);
    EXPECT_TRUE(top.addrIsInRange(0xFFFFFFFF));
}

// Valid positions are 0 through length - 1. Seeking exactly to the end of a 3-byte record is
// refused, and the cursor stays at 2.
TEST(BinaryRecordTest, SeekBeyondTheEndIsRefused) {
    BinaryRecord record = makeRecord({1, 2, 3});
    ASSERT_TRUE(record.seek(2));
    EXPECT_FALSE(record.seek(3));
    EXPECT_EQ(2u, record.getPos());
}

struct FloatCase {
    Bytes bytes;
    bool littleEndian;
    double expected;
};

class BinaryRecordFloatTest : public ::testing::TestWithParam<FloatCase> {};

// readDouble takes 4 bytes as an IEEE single and widens the value. For example, 0xC0200000 has
// sign 1, exponent 128 (scale 2) and fraction 0.25, giving -1.25 * 2 = -2.5. The pattern
// 0x00000001 is the smallest subnormal, 2^-149.
TEST_P(BinaryRecordFloatTest, ReadsSinglePrecision) {
    BinaryRecord record = makeRecord(GetParam().bytes, GetParam().littleEndian);
    EXPECT_EQ(GetParam().expected, record.readDouble());
}

INSTANTIATE_TEST_SUITE_P(Values, BinaryRecordFloatTest,
                         ::testing::Values(FloatCase{{0x00, 0x00, 0x80, 0x3F}, true, 1.0},
                                           FloatCase{{0x01, 0x00, 0x00, 0x00}, true, std::ldexp(1.0, -149)},
                                           FloatCase{{0xC0, 0x20, 0x00, 0x00}, false, -2.5},
                                           FloatCase{{0x00, 0x00, 0x80, 0xFF}, true, -HUGE_VAL}));

// NaN never compares equal, even to itself, so it cannot go through EXPECT_EQ in the parameterised
// test. 0x7F800001 has all exponent bits set and a non-zero fraction.
TEST(BinaryRecordTest, FloatNaN) {
    BinaryRecord record = makeRecord({0x01, 0x00, 0x80, 0x7F});
    EXPECT_TRUE(std::isnan(record.readDouble()));
}

// Each character fills one 2-byte unit, and only the first byte of the unit gives the character.
// The units A,0 and B,0 are followed by the terminator 0,0, so the result is "AB" with the cursor
// just past the terminator at 6.
TEST(BinaryRecordTest, CStringOnWordAddressedRecord) {
    BinaryRecord record = makeRecord({0x41, 0x00, 0x42, 0x00, 0x00, 0x00, 0x43, 0x00}, true, 2);
    std::string text = "unchanged";
    record.readCString(text);
    EXPECT_EQ("AB", text);
    EXPECT_EQ(6u, record.getPos());
    // The rest has no terminator: the output stays and nothing past the end is read.
    record.readCString(text);
    EXPECT_EQ("AB", text);
    EXPECT_EQ(8u, record.getPos());
}

// After the unit "A",0 only a single byte is left, half a unit, so no terminator is found. The
// text is kept and the cursor ends at the record's end, 3.
TEST(BinaryRecordTest, CStringEndingInHalfAUnitStopsAtTheEnd) {
    BinaryRecord record = makeRecord({0x41, 0x00, 0x42}, true, 2);
    std::string text = "unchanged";
    record.readCString(text);
    EXPECT_EQ("unchanged", text);
    EXPECT_EQ(3u, record.getPos());
}

// In byte strings, "hi\0" yields "hi" and moves the cursor past the NUL to 3. The unterminated
// "AB" and the later read at the end both leave the text unchanged.
TEST(BinaryRecordTest, ByteStrings) {
    BinaryRecord record = makeRecord({'h', 'i', 0, 'A', 'B'});
    std::string text = "unchanged";
    record.readString(text);
    EXPECT_EQ("hi", text);
    EXPECT_EQ(3u, record.getPos());
    record.readString(text);
    EXPECT_EQ("hi", text);
    EXPECT_EQ(5u, record.getPos());
    record.readString(text);
    EXPECT_EQ("hi", text);
}

// The same bytes decode both ways and consume the same count, endPos. Worked case: E5 8E 26 gives
// 0x65 + (0x0E << 7) + (0x26 << 14) = 101 + 1792 + 622592 = 624485. Bit 6 of 0x26 is clear, so the
// signed value is equal, and the trailing FF is not read. For 0x7F, bit 6 is set, so the signed
// form sign-extends to -1. For 80 7F, the 14 bits give 16256, and 16256 - 16384 = -128.
struct LebCase {
    Bytes bytes;
    std::uint64_t unsignedValue;
    std::int64_t signedValue;
    std::size_t endPos;
};

class BinaryRecordLebTest : public ::testing::TestWithParam<LebCase> {};

TEST_P(BinaryRecordLebTest, DecodesBothForms) {
    BinaryRecord record = makeRecord(GetParam().bytes);
    EXPECT_EQ(GetParam().unsignedValue, record.readULEB128());
    EXPECT_EQ(GetParam().endPos, record.getPos());
    ASSERT_TRUE(record.seek(0));
    EXPECT_EQ(GetParam().signedValue, record.readSLEB128());
    EXPECT_EQ(GetParam().endPos, record.getPos());
}

INSTANTIATE_TEST_SUITE_P(Values, BinaryRecordLebTest,
                         ::testing::Values(LebCase{{0xE5, 0x8E, 0x26, 0xFF}, 624485, 624485, 3},
                                           LebCase{{0x7F}, 127, -1, 1}, LebCase{{0x80, 0x7F}, 16256, -128, 2},
                                           // The record ends inside the number: what was read is kept.
                                           LebCase{{0x81, 0x80}, 1, 1, 2},
                                           // Eleven bytes: bits beyond 64 are dropped.
                                           LebCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0x7F},
                                                   ~std::uint64_t{0},
                                                   -1,
                                                   11}));

// Only 4 bytes remain after position 4. The unsigned-char overload zero-fills the rest of the
// buffer over the 0xAA pattern, while the char overload copies the 2 available bytes and leaves
// the remaining 'x's alone.
TEST(BinaryRecordTest, ReadsPastTheEnd) {
    BinaryRecord record = makeRecord({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(record.seek(4));
    unsigned char bytes[8];
    std::fill(bytes, bytes + 8, 0xAA);
    record.read(bytes, 8);
    EXPECT_EQ(Bytes({5, 6, 7, 8, 0, 0, 0, 0}), Bytes(bytes, bytes + 8));

    ASSERT_TRUE(record.seek(6));
    char chars[4] = {'x', 'x', 'x', 'x'};
    record.read(chars, 4);
    EXPECT_EQ(std::string("\x07\x08xx", 4), std::string(chars, 4));

    // Exhausted reads give 0; the record is usable again after a seek.
    EXPECT_EQ(0, record.readByte());
    EXPECT_EQ(0u, record.readLong());
    ASSERT_TRUE(record.seek(0));
    EXPECT_EQ(1, record.readByte());
}

// dump writes the whole buffer whatever the cursor position, including the NUL. The expected
// string needs an explicit length of 3 because a bare "a\0b" literal would end at the NUL.
TEST(BinaryRecordTest, DumpWritesEveryByte) {
    BinaryRecord record = makeRecord({'a', 0, 'b'});
    record.readByte();
    std::ostringstream out;
    record.dump(out);
    EXPECT_EQ(std::string("a\0b", 3), out.str());
}

TEST(BinaryRecordTest, TextSummary) {
    std::ostringstream out;
    // Streaming a shared_ptr prints the summary with the start address in decimal (0x100 as 256).
    // A null pointer prints "<null>".
    out << boost::make_shared<BinaryRecord>(0x100, Bytes(6), BinaryRecord::MachineArch{false, 2, 4});
    EXPECT_EQ(
        "Record: \n* Length: 6\n* Start Address: 256\n* Address Width: 4\n* Memory Width: 2\n"
        "* Is little endian: 0\n",
        out.str());
    std::ostringstream none;
    none << boost::shared_ptr<BinaryRecord>();
    EXPECT_EQ("<null>", none.str());
}

}  // namespace
