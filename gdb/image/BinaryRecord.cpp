/*
 * Wraps a byte buffer that starts at a target address and reads it through a cursor, decoding
 * integers, floats, strings and LEB128 numbers in the record's byte order. Target addresses map to
 * byte offsets through the address-unit width lauWidth. Reads are clipped to what remains, and
 * fixed-size reads zero-fill whatever is missing. A truncated record therefore yields zeros and a
 * cursor at its end, not an error.
 */
#include "vuk/gdb/image/BinaryRecord.h"

#include <algorithm>
#include <cstring>

BinaryRecord::BinaryRecord(unsigned int startAddress, const std::vector<unsigned char>& data,
                           MachineArch arch)
    : mStartAddress(startAddress), mArch(arch), mData(data) {}

BinaryRecord::BinaryRecord(unsigned int startAddress, std::vector<unsigned char>&& data, MachineArch arch)
    : mStartAddress(startAddress), mArch(arch), mData(std::move(data)) {}

// An offset equal to the size is refused too, so an empty record cannot be positioned at all.
bool BinaryRecord::seek(std::size_t offset) {
    if (offset >= mData.size()) {
        return false;
    }
    mPos = offset;
    return true;
}

// 64-bit so that a word-addressed record near the top of the address space cannot wrap.
bool BinaryRecord::byteOffsetOf(unsigned int address, std::uint64_t& offset) const {
    if (address < mStartAddress) {
        return false;
    }
    // Example: start 0x100, lauWidth 2, address 0x103 gives offset 6, valid only if the record
    // holds at least 7 bytes.
    offset = std::uint64_t{address - mStartAddress} * mArch.lauWidth;
    return offset < mData.size();
}

bool BinaryRecord::seekAddress(unsigned int address) {
    std::uint64_t offset = 0;
    return byteOffsetOf(address, offset) && seek(static_cast<std::size_t>(offset));
}

bool BinaryRecord::addrIsInRange(unsigned int address) const {
    std::uint64_t offset = 0;
    return byteOffsetOf(address, offset);
}

// Returns 0 once the record is exhausted.
int BinaryRecord::readByte() {
    unsigned char byte = 0;
    read(&byte, 1);
    return byte;
}

unsigned int BinaryRecord::readWord() {
    unsigned char b[2];
    read(b, sizeof b);
    // Bytes 34 12 give 0x1234 little-endian and 0x3412 big-endian.
    return mArch.littleEndian ? b[0] | (b[1] << 8) : (b[0] << 8) | b[1];
}

unsigned int BinaryRecord::readLong() {
    unsigned char b[4];
    read(b, sizeof b);
    // Reversing makes b big-endian, so one expression serves both orders.
    if (mArch.littleEndian) {
        std::reverse(b, b + 4);
    }
    return (static_cast<unsigned int>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// Reads a 4-byte IEEE single in record byte order and widens it to double.
double BinaryRecord::readDouble() {
    const std::uint32_t bits = readLong();
    float value;
    static_assert(sizeof value == sizeof bits, "IEEE single precision expected");
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

unsigned int BinaryRecord::readAddressPtr() { return mArch.addressWidth == 2 ? readWord() : readLong(); }

char BinaryRecord::readCChar() {
    // With 2-byte address units each character takes a whole word, of which only the low byte is
    // kept.
    const unsigned int unit = mArch.lauWidth == 1 ? static_cast<unsigned int>(readByte()) : readWord();
    return static_cast<char>(unit & 0xFF);
}

void BinaryRecord::readCString(std::string& out) {
    std::string text;
    // Without a terminator before the end, out is left unchanged and the cursor stops at the
    // record's end.
    while (mPos < mData.size()) {
        const char c = readCChar();
        if (c == 0) {
            out = text;
            return;
        }
        text += c;
    }
}

void BinaryRecord::readString(std::string& out) {
    const auto begin = mData.begin() + static_cast<std::ptrdiff_t>(mPos);
    // Scans bytes, not address units; on success the cursor lands just past the NUL.
    const auto terminator = std::find(begin, mData.end(), 0);
    if (terminator == mData.end()) {
        mPos = mData.size();
        return;
    }
    out.assign(begin, terminator);
    mPos = static_cast<std::size_t>(terminator - mData.begin()) + 1;
}

void BinaryRecord::read(char* buffer, std::size_t count) {
    const std::size_t n = std::min(count, remaining());
    if (n > 0) {
        std::memcpy(buffer, mData.data() + mPos, n);
        mPos += n;
    }
}

// Bytes beyond the record's end are set to zero, so fixed-size decoders never see stale buffer
// contents.
void BinaryRecord::read(unsigned char* buffer, std::size_t count) {
    const std::size_t n = std::min(count, remaining());
    read(reinterpret_cast<char*>(buffer), n);
    std::fill(buffer + n, buffer + count, 0);
}

// Bits beyond 64 are dropped; the read stops at the end of the record.
std::uint64_t BinaryRecord::readLeb128(unsigned int& bitCount, unsigned char& lastByte) {
    std::uint64_t value = 0;
    bitCount = 0;
    // Example: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
    while (mPos < mData.size()) {
        lastByte = mData[mPos++];
        if (bitCount < 64) {
            value |= std::uint64_t{lastByte & 0x7Fu} << bitCount;
        }
        bitCount += 7;
        if ((lastByte & 0x80) == 0) {
            break;
        }
    }
    return value;
}

std::uint64_t BinaryRecord::readULEB128() {
    unsigned int bitCount = 0;
    unsigned char lastByte = 0;
    return readLeb128(bitCount, lastByte);
}

std::int64_t BinaryRecord::readSLEB128() {
    unsigned int bitCount = 0;
    unsigned char lastByte = 0;
    std::uint64_t value = readLeb128(bitCount, lastByte);
    // Sign-extends from the last group: the single byte 7F has bit 0x40 set and bitCount 7, giving
    // -1.
    if (bitCount < 64 && (lastByte & 0x40) != 0) {
        value |= ~std::uint64_t{0} << bitCount;
    }
    return static_cast<std::int64_t>(value);
}

void BinaryRecord::dump(std::ostream& os) const {
    os.write(reinterpret_cast<const char*>(mData.data()), static_cast<std::streamsize>(mData.size()));
}

std::ostream& operator<<(std::ostream& os, const boost::shared_ptr<BinaryRecord>& record) {
    if (!record) {
        return os << "<null>";
    }
    os << "Record: " << std::endl;
    os << "* Length: " << record->getLength() << std::endl;
    os << "* Start Address: " << record->getStartAddress() << std::endl;
    os << "* Address Width: " << record->getAddressWidth() << std::endl;
    os << "* Memory Width: " << record->getLauWidth() << std::endl;
    os << "* Is little endian: " << (record->isLittleEndian() ? 1 : 0) << std::endl;
    return os;
}
