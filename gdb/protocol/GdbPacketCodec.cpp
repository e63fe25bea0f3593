/*
 * Converts between raw payload bytes and the character framing of the GDB remote serial protocol.
 * On the sending side, frame escapes the payload with isEscaped and appends the checksum of the
 * escaped body. On the receiving side, decode reverses escaping and run-length runs up to a size
 * limit, and parseChecksum reads the two trailer digits. hexToText and visibleText turn
 * hex-encoded server text into printable characters. All members are static and share no state.
 */
#include "GdbPacketCodec.h"

#include <algorithm>
#include <cstdio>

namespace {

// Returns the value of one hex digit of either case, or -1 so that callers can reject the pair.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Combines two digits into one byte value, for example 'a','7' gives 10*16+7 = 167; if either
// digit is not hex the result is 0.
unsigned hexPair(char high, char low) {
    int h = hexDigit(high);
    int l = hexDigit(low);
    return h < 0 || l < 0 ? 0u : static_cast<unsigned>(h * 16 + l);
}

const char kEscape = 0x7D;

}  // namespace

std::vector<char> GdbPacketCodec::frame(const std::vector<std::uint8_t>& payload, bool leadingAck) {
    std::vector<char> packet;
    // Reserves five extra characters for the optional "+", the "$", the "#" and two checksum
    // digits; escapes may still grow the vector.
    packet.reserve(payload.size() + 5);
    if (leadingAck) {
        packet.push_back('+');
    }
    packet.push_back('$');
    std::size_t bodyStart = packet.size();
    for (std::uint8_t byte : payload) {
        // Escaping writes the escape character, then the byte xor 0x20; for example "#" (0x23)
        // goes out as the escape character followed by 0x03.
        if (isEscaped(byte)) {
            packet.push_back(kEscape);
            packet.push_back(static_cast<char>(byte ^ 0x20));
        } else {
            packet.push_back(static_cast<char>(byte));
        }
    }
    // The checksum covers the escaped body that is actually sent, from after "$" to before "#",
    // and never the leading "+".
    unsigned sum = checksum(std::vector<char>(packet.begin() + bodyStart, packet.end()));
    char trailer[4];
    // The sum is at most 0xFF, so "#%02x" always fits in three characters plus the terminator.
    std::snprintf(trailer, sizeof trailer, "#%02x", sum);
    packet.insert(packet.end(), trailer, trailer + 3);
    return packet;
}

bool GdbPacketCodec::isEscaped(std::uint8_t byte) {
    return byte == '#' || byte == '$' || byte == '*' || byte == kEscape;
}

// Bytes are summed as unsigned, so the high-bit characters add 128 to 255; "OK" gives 0x4F + 0x4B
// = 0x9A.
unsigned GdbPacketCodec::checksum(const std::vector<char>& bytes) {
    unsigned sum = 0;
    for (char byte : bytes) {
        sum += static_cast<std::uint8_t>(byte);
    }
    return sum & 0xFF;
}

GdbPacketCodec::Decoded GdbPacketCodec::decode(const std::vector<char>& raw,
                                               std::vector<std::uint8_t>& decoded, std::size_t maxSize) {
    decoded.clear();
    decoded.reserve(std::min(raw.size(), maxSize));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char byte = raw[i];
        // A "*" repeats the previous decoded byte: a following count byte c adds c - 29 copies, so
        // "0*\"" (34) becomes six zeros; counts of 29 or less add nothing.
        if (byte == kEscape || byte == '*') {
            if (i + 1 == raw.size() || (byte == '*' && decoded.empty())) {
                return Decoded::Malformed;
            }
            std::uint8_t next = static_cast<std::uint8_t>(raw[++i]);
            if (byte == kEscape) {
                decoded.push_back(next ^ 0x20);
            } else if (next > 29) {
                std::uint8_t repeated = decoded.back();
                decoded.insert(decoded.end(), next - 29, repeated);
            }
        } else {
            decoded.push_back(static_cast<std::uint8_t>(byte));
        }
        // The limit is checked after each escape, run or plain byte, so a long run is caught as
        // soon as it has been inserted.
        if (decoded.size() > maxSize) {
            return Decoded::TooLarge;
        }
    }
    return Decoded::Ok;
}

unsigned GdbPacketCodec::parseChecksum(const std::vector<char>& digits) {
    return digits.size() == 2 ? hexPair(digits[0], digits[1]) : 0u;
}

std::string GdbPacketCodec::hexToText(const std::string& hex) {
    std::string text;
    // Stops when fewer than two digits remain, so an odd trailing digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += static_cast<char>(hexPair(hex[i], hex[i + 1]));
    }
    return text;
}

std::string GdbPacketCodec::visibleText(const std::string& text) {
    std::string visible;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00–0x1F other than newline and tab, and DEL, become a backslash, "x" and two hex
        // digits; the 5-byte buffer holds those four characters and the terminator.
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            visible += escaped;
        } else {
            visible += c;
        }
    }
    return visible;
}
