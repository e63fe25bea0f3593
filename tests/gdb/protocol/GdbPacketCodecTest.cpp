#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "GdbPacketCodec.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

std::vector<char> chars(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

struct DecodeCase {
    std::string raw;
    bool wellFormed;
    std::string decoded;
};

class GdbPacketDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GdbPacketDecoding, UndoesEscapesAndRuns) {
    Bytes decoded;
    EXPECT_EQ(GdbPacketCodec::decode(chars(GetParam().raw), decoded), GetParam().wellFormed);
    if (GetParam().wellFormed) {
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), GetParam().decoded);
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, GdbPacketDecoding,
                         ::testing::Values(DecodeCase{"0* ", true, "0000"}, DecodeCase{"}]", true, "}"},
                                           DecodeCase{"a}\x03", true, "a#"},
                                           DecodeCase{"ab*\x1d", true, "ab"}, DecodeCase{"x*\x10", true, "x"},
                                           DecodeCase{"", true, ""}, DecodeCase{"*\x21", false, ""},
                                           DecodeCase{"ab*", false, ""}, DecodeCase{"ab}", false, ""}));

TEST(GdbPacketCodec, FramesWithEscapesAndAChecksumOverTheEscapedBytes) {
    std::vector<char> packet =
        GdbPacketCodec::frame(Bytes{'q', 'S', 'u', 'p', 'p', 'o', 'r', 't', 'e', 'd'}, true);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "+$qSupported#37");
    packet = GdbPacketCodec::frame(Bytes{0x7D, '#', '$', '*', 'a'}, false);
    // 7d 5d 7d 03 7d 04 7d 0a 61 sum to 0x2c3
    EXPECT_EQ(std::string(packet.begin(), packet.end()), std::string("$}]}\x03}\x04}\x0a"
                                                                     "a#c3"));
}

TEST(GdbPacketCodec, ParsesChecksumsAndConsoleText) {
    EXPECT_EQ(GdbPacketCodec::parseChecksum(chars("3A")), 0x3Au);
    EXPECT_EQ(GdbPacketCodec::parseChecksum(chars("3a")), 0x3Au);
    EXPECT_EQ(GdbPacketCodec::parseChecksum(chars("zz")), 0u);
    EXPECT_EQ(GdbPacketCodec::hexToText("48690a"), "Hi\n");
    EXPECT_EQ(GdbPacketCodec::hexToText("48690"), "Hi");
}

}  // namespace
