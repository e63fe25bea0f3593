/*
 * Works out how much data fits in one GDB packet. parsePacketSize reads the server's PacketSize
 * from a qSupported feature list, and the constructor fixes the chunk size and LAU width. fit and
 * readBytes then size each transfer against the resulting payload limit, counting two characters
 * per byte for hexadecimal data and for escaped binary bytes.
 */
#include "vuk/gdb/protocol/PacketBudget.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "GdbPacketCodec.h"

namespace {

const char* const kPacketSizeFeature = "PacketSize=";

}  // namespace

// Walks the ';'-separated features, and the first one starting with "PacketSize=" decides.
// "swbreak+;PacketSize=4000" gives 0x4000 = 16384, while an empty, non-hexadecimal or over-long
// value, or no such feature at all, gives 0.
std::size_t PacketBudget::parsePacketSize(const std::string& features) {
    std::size_t begin = 0;
    while (begin <= features.size()) {
        std::size_t end = features.find(';', begin);
        if (end == std::string::npos) {
            end = features.size();
        }
        const std::string feature = features.substr(begin, end - begin);
        if (feature.compare(0, std::char_traits<char>::length(kPacketSizeFeature), kPacketSizeFeature) == 0) {
            const std::string digits = feature.substr(std::char_traits<char>::length(kPacketSizeFeature));
            // More than eight digits is no size a client could honour.
            if (digits.empty() || digits.size() > 8 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return 0;
            }
            return static_cast<std::size_t>(std::strtoul(digits.c_str(), nullptr, 16));
        }
        begin = end + 1;
    }
    return 0;
}

PacketBudget::PacketBudget(std::size_t packetSize, std::size_t chunkBytes, unsigned lauWidth)
    : mPacketSize(packetSize), mLauWidth(std::max(1u, lauWidth)) {
    // The chunk is never smaller than one LAU width, so even a requested chunk size of 0 still
    // moves data.
    mChunkBytes = std::max(roundDown(chunkBytes), mLauWidth);
}

std::size_t PacketBudget::payloadLimit() const {
    // A packet size of 0 means the server announced none, so the payload is treated as unbounded.
    return mPacketSize == 0 ? std::numeric_limits<std::size_t>::max() : mPacketSize - 1;
}

std::size_t PacketBudget::fit(const std::vector<std::uint8_t>& data, std::size_t offset,
                              std::size_t headerChars, Encoding encoding) const {
    const std::size_t limit = payloadLimit();
    // Nothing fits when the header alone fills the payload, or when no data is left past offset.
    if (headerChars >= limit || offset >= data.size()) {
        return 0;
    }
    // Example: a limit of 16383 and a 19-character header leave 16364 characters, so hexadecimal
    // data takes at most 8182 bytes.
    const std::size_t room = limit - headerChars;
    const std::size_t wanted = std::min(mChunkBytes, data.size() - offset);
    if (encoding == Encoding::Hex) {
        return whole(std::min(wanted, room / 2), data.size() - offset);
    }
    std::size_t used = 0;
    std::size_t bytes = 0;
    while (bytes < wanted) {
        // Binary data: an escaped byte costs two characters, and the loop stops at the first byte
        // that would overflow the room.
        const std::size_t width = GdbPacketCodec::isEscaped(data[offset + bytes]) ? 2 : 1;
        if (used + width > room) {
            break;
        }
        used += width;
        ++bytes;
    }
    return whole(bytes, data.size() - offset);
}

std::size_t PacketBudget::whole(std::size_t bytes, std::size_t remaining) const {
    // The final piece of the data keeps its exact length; only pieces followed by more data go
    // through roundDown.
    return bytes == remaining ? bytes : roundDown(bytes);
}

// A read reply arrives as hexadecimal, two characters per byte, hence half the payload limit.
std::size_t PacketBudget::readBytes() const { return roundDown(std::min(mChunkBytes, payloadLimit() / 2)); }
