/*
 * Checks PacketBudget, which reads the packet size from a qSupported reply and works out how many
 * data bytes fit in one packet. fit counts each byte as it will be encoded: one character plain,
 * two when escaped or written as hexadecimal. It stops within the packet size or the chunk limit
 * and rounds down to whole units of lauWidth bytes. readBytes applies the same arithmetic to a
 * hexadecimal reply.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/PacketBudget.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

struct FeaturesCase {
    std::string features;
    std::size_t packetSize;
};

class PacketSizeFeature : public ::testing::TestWithParam<FeaturesCase> {};

// Anything but a plain hexadecimal value of at most eight digits counts as no size.
TEST_P(PacketSizeFeature, IsReadFromTheQSupportedReply) {
    EXPECT_EQ(PacketBudget::parsePacketSize(GetParam().features), GetParam().packetSize);
}

// "PacketSize" must be a feature of its own, so "XPacketSize" is skipped and the later feature
// gives 0x20; nine digits give 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, PacketSizeFeature,
    ::testing::Values(FeaturesCase{"PacketSize=1000", 0x1000},
                      FeaturesCase{"qXfer:features:read+;PacketSize=3fff;QStartNoAckMode+", 0x3fff},
                      FeaturesCase{"qXfer:features:read+", 0}, FeaturesCase{"", 0},
                      FeaturesCase{"PacketSize=", 0}, FeaturesCase{"PacketSize=4k", 0},
                      FeaturesCase{"PacketSize=100000000", 0},
                      FeaturesCase{"XPacketSize=1000;PacketSize=20", 0x20},
                      FeaturesCase{"PacketSize=ffffffff", 0xffffffff}));

struct FitCase {
    std::string name;
    std::size_t packetSize;
    std::size_t chunkBytes;
    unsigned lauWidth;
    Bytes data;
    std::size_t header;
    PacketBudget::Encoding encoding;
    std::size_t bytes;  // expected to fit from offset 0
};

class PacketFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(PacketFit, KeepsThePayloadBelowThePacketSize) {
    const FitCase& c = GetParam();
    EXPECT_EQ(PacketBudget(c.packetSize, c.chunkBytes, c.lauWidth).fit(c.data, 0, c.header, c.encoding),
              c.bytes);
}

const PacketBudget::Encoding kBinary = PacketBudget::Encoding::Binary;
const PacketBudget::Encoding kHex = PacketBudget::Encoding::Hex;

// The payload may use one character less than the packet size, minus the header; HexDigits has 12
// - 1 - 5 = 6 characters, which hold 3 bytes. EscapeThatWouldNotFit fits "abcd", but "*" would
// need two more characters. WholeUnits rounds 5 bytes down to 4 for 2-byte units, while
// RestOfTheData still returns the 3 bytes that remain. UnitDoesNotFit leaves 2 characters, room
// for only one escaped "#", so no unit fits. A packet size of 0 leaves only the chunk limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketFit,
    ::testing::Values(
        // 10 payload characters at most: 5 header + 5 plain bytes.
        FitCase{"PlainBytes", 11, 100, 1, Bytes(20, 'a'), 5, kBinary, 5},
        // "}" and "#" take two characters each: "a}" "#" is 1 + 2 + 2 = 5.
        FitCase{"EscapesCounted", 11, 100, 1, Bytes{'a', '}', '#', 'b', 'c'}, 5, kBinary, 3},
        FitCase{"EscapeThatWouldNotFit", 11, 100, 1, Bytes{'a', 'b', 'c', 'd', '*'}, 5, kBinary, 4},
        FitCase{"HexDigits", 12, 100, 1, Bytes(20, 0), 5, kHex, 3},
        FitCase{"ChunkLimitFirst", 0x1000, 32, 1, Bytes(100, 'a'), 19, kBinary, 32},
        FitCase{"NoPacketSize", 0, 32, 1, Bytes(100, 'a'), 19, kHex, 32},
        FitCase{"WholeUnits", 11, 100, 2, Bytes(20, 'a'), 5, kBinary, 4},
        FitCase{"RestOfTheData", 0x1000, 100, 2, Bytes(3, 'a'), 19, kBinary, 3},
        FitCase{"HeaderFillsThePacket", 20, 100, 1, Bytes(4, 'a'), 19, kBinary, 0},
        FitCase{"UnitDoesNotFit", 8, 100, 2, Bytes{'#', '#'}, 5, kBinary, 0}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

// A hexadecimal reply takes two characters per byte, so 0x1000 - 1 = 4095 characters carry 2047
// bytes, rounded to 2046 for 2-byte units. The chunk limit of 32 wins when it is smaller, or when
// there is no packet size.
TEST(PacketBudget, ReadsAskForWhatAHexadecimalReplyCanCarry) {
    EXPECT_EQ(PacketBudget(0x1000, 0x1000, 1).readBytes(), 2047u);
    EXPECT_EQ(PacketBudget(0x1000, 0x1000, 2).readBytes(), 2046u);
    EXPECT_EQ(PacketBudget(0, 32, 1).readBytes(), 32u);
    EXPECT_EQ(PacketBudget(0x1000, 32, 1).readBytes(), 32u);
}

}  // namespace
