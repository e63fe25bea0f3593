#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Byte-level rules of the GDB remote serial protocol as the client uses them.
class GdbPacketCodec {
public:
    // "$" + escaped payload + "#" + two lowercase hex digits; with a leading "+" when asked.
    static std::vector<char> frame(const std::vector<std::uint8_t>& payload, bool leadingAck);
    // Whether a payload byte goes out as the escape character and the byte xor 0x20.
    static bool isEscaped(std::uint8_t byte);
    // Sum of the bytes modulo 256.
    static unsigned checksum(const std::vector<char>& bytes);
    enum class Decoded { Ok, Malformed, TooLarge };

    // Undoes escaping and run-length encoding. Malformed: the payload starts
    // with "*", ends inside a run or an escape. TooLarge: runs would expand it
    // past maxSize bytes.
    static Decoded decode(const std::vector<char>& raw, std::vector<std::uint8_t>& decoded,
                          std::size_t maxSize);
    // Two hex digits of either case; anything else gives 0.
    static unsigned parseChecksum(const std::vector<char>& digits);
    // Hex pairs to bytes; a trailing odd digit is ignored, a pair that is not hex gives 0.
    static std::string hexToText(const std::string& hex);
    // Control characters other than newline and tab as "\x1b" and the like, so
    // that text from a server cannot drive the user's terminal.
    static std::string visibleText(const std::string& text);
};
