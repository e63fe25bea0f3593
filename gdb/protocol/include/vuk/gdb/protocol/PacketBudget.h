#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How much data one request may carry. The payload of every packet (the
// characters between "$" and "#") stays below the server's PacketSize, and
// the data of one request stays within the chunk size asked for.
class PacketBudget {
public:
    enum class Encoding { Binary, Hex };

    // The PacketSize feature of a qSupported reply (hexadecimal); 0 when the
    // reply names none or a value that is not a number.
    static std::size_t parsePacketSize(const std::string& features);

    // packetSize 0: the server named no limit. chunkBytes: most data bytes
    // per request. Every count handed out is a multiple of lauWidth.
    PacketBudget(std::size_t packetSize, std::size_t chunkBytes, unsigned lauWidth);

    // Data bytes from data[offset] on that fit after a header of headerChars
    // characters, counting escapes (Binary) or two digits a byte (Hex); 0 when
    // not even one unit fits.
    std::size_t fit(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t headerChars,
                    Encoding encoding) const;
    // Bytes one "m" read may ask for so that its hexadecimal reply fits.
    std::size_t readBytes() const;

private:
    std::size_t roundDown(std::size_t bytes) const { return bytes / mLauWidth * mLauWidth; }
    // Whole units, unless the piece is the rest of the data.
    std::size_t whole(std::size_t bytes, std::size_t remaining) const;
    // Payload characters a packet may have; SIZE_MAX without a limit.
    std::size_t payloadLimit() const;

    std::size_t mPacketSize;
    std::size_t mChunkBytes;
    std::size_t mLauWidth;
};
