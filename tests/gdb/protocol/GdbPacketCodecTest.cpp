/*
 * Checks the packet codec of the GDB remote protocol layer. decode undoes "}" escapes and "*"
 * run-length repeats under a size limit. frame escapes a payload and appends "#" with a two-digit
 * checksum. The remaining helpers parse checksums, turn hexadecimal console text into characters
 * and render control characters visibly. The decode cases share one parameterised test, which
 * compares the decoded text only when the expected outcome is Ok.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "GdbPacketCodec.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

// Copies a string's characters into the vector<char> form that decode and parseChecksum take.
std::vector<char> chars(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

typedef GdbPacketCodec::Decoded Decoded;

struct DecodeCase {
    std::string raw;
    Decoded outcome;
    std::string decoded;
};

// Decoded payloads may grow to 8 bytes here.
const std::size_t kLimit = 8;

class GdbPacketDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GdbPacketDecoding, UndoesEscapesAndRunsWithinTheLimit) {
    Bytes decoded;
    EXPECT_EQ(GdbPacketCodec::decode(chars(GetParam().raw), decoded, kLimit), GetParam().outcome);
    if (GetParam().outcome == Decoded::Ok) {
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), GetParam().decoded);
    }
}

// A run adds copies equal to the character after "*" minus 29. So " " (32) adds three more "0" and
// "$" (36) adds seven, exactly filling kLimit's 8 bytes, while "%" (37) makes 9 and is TooLarge.
// 0x1d adds none, and 0x10 leaves plain "x". "}" XORs the next byte with 0x20, so "]" gives "}"
// and 0x03 gives "#". A run with nothing before it, or "*" or "}" at the end, is Malformed.
INSTANTIATE_TEST_SUITE_P(
    Payloads, GdbPacketDecoding,
    ::testing::Values(DecodeCase{"0* ", Decoded::Ok, "0000"}, DecodeCase{"}]", Decoded::Ok, "}"},
                      DecodeCase{"a}\x03", Decoded::Ok, "a#"}, DecodeCase{"ab*\x1d", Decoded::Ok, "ab"},
                      DecodeCase{"x*\x10", Decoded::Ok, "x"}, DecodeCase{"", Decoded::Ok, ""},
                      DecodeCase{"0*$", Decoded::Ok, "00000000"}, DecodeCase{"*\x21", Decoded::Malformed, ""},
                      DecodeCase{"ab*", Decoded::Malformed, ""}, DecodeCase{"ab}", Decoded::Malformed, ""},
                      // One run past the limit, and plain bytes past it.
                      DecodeCase{"0*%", Decoded::TooLarge, ""}, DecodeCase{"0*~", Decoded::TooLarge, ""},
                      DecodeCase{"123456789", Decoded::TooLarge, ""}));

// Passing true prefixes "+", the acknowledgement. The checksum is the sum modulo 256 of the bytes
// between "$" and "#", written as two lowercase hexadecimal digits.
TEST(GdbPacketCodec, FramesWithEscapesAndAChecksumOverTheEscapedBytes) {
    std::vector<char> packet =
        GdbPacketCodec::frame(Bytes{'q', 'S', 'u', 'p', 'p', 'o', 'r', 't', 'e', 'd'}, true);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "+$qSupported#37");
    packet = GdbPacketCodec::frame(Bytes{0x7D, '#', '$', '*', 'a'}, false);
    // 7d 5d 7d 03 7d 04 7d 0a 61 sum to 0x2c3
    EXPECT_EQ(std::string(packet.begin(), packet.end()), std::string("$}]}\x03}\x04}\x0a"
                                                                     "a#c3"));
}

// parseChecksum accepts either case and yields 0 for non-hexadecimal digits. hexToText drops a
// lone trailing digit, so "48690" yields only "Hi".
TEST(GdbPacketCodec, ParsesChecksumsAndConsoleText) {
    EXPECT_EQ(GdbPacketCodec::parseChecksum(chars("3A")), 0x3Au);
    EXPECT_EQ(GdbPacketCodec::parseChecksum(chars("3a")), 0x3Au);
    EXPECT_EQ(GdbPacketCodec::parseChecksum(chars("zz")), 0u);
    EXPECT_EQ(GdbPacketCodec::hexToText("48690a"), "Hi\n");
    EXPECT_EQ(GdbPacketCodec::hexToText("48690"), "Hi");
}

// Every other byte below 0x20, and 0x7f, is written as a backslash, "x" and two lowercase
// hexadecimal digits, so a carriage return becomes "\x0d". Bytes from 0x80 up pass through
// unchanged.
TEST(GdbPacketCodec, MakesControlCharactersOtherThanNewlineAndTabVisible) {
    EXPECT_EQ(GdbPacketCodec::visibleText("ok\tdone\n"), "ok\tdone\n");
    EXPECT_EQ(GdbPacketCodec::visibleText("\x1b]0;title\x07\x1b[2J\rX\x7f\xc3\xa9"),
              "\\x1b]0;title\\x07\\x1b[2J\\x0dX\\x7f\xc3\xa9");
}

}  // namespace
