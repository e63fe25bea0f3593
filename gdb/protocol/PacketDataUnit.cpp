/*
 * Holds one protocol data unit: a type, a result, target and source addresses, a millisecond
 * timestamp and a byte payload. The getSharedInstance factories create a shared instance and then
 * fill in the result or payload through the setters. 16-bit values are stored as big-endian byte
 * pairs and read back the same way. Free operators compare units by payload alone and print a unit
 * as one line for logs.
 */
#include "vuk/gdb/protocol/PacketDataUnit.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>

namespace {

boost::posix_time::ptime localNow() { return boost::posix_time::microsec_clock::local_time(); }

// High byte first: {0x1234, 0x00FF} becomes the bytes 12 34 00 FF.
std::vector<std::uint8_t> toBigEndianBytes(const std::uint16_t* values, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(values[i] >> 8));
        bytes.push_back(static_cast<std::uint8_t>(values[i] & 0xFF));
    }
    return bytes;
}

}  // namespace

// Set once during static initialisation; every unit's timestamp counts from this moment.
const boost::posix_time::ptime PacketDataUnit::mNetEpoch = localNow();

PacketDataUnit::PacketDataUnit(PacketDataUnitType type, Address ta, Address sa)
    : mType(type),
      mTargetAddress(ta),
      mSourceAddress(sa),
      mTimeStamp(static_cast<std::uint32_t>((localNow() - mNetEpoch).total_microseconds() / 1000)) {}

// Every other factory starts from this one, so each unit takes its timestamp here, and its result
// keeps whatever the class initialises it to unless the next overload sets it.
PacketDataUnitPtr PacketDataUnit::getSharedInstance(PacketDataUnitType type, Address ta, Address sa) {
    return boost::make_shared<PacketDataUnit>(type, ta, sa);
}

PacketDataUnitPtr PacketDataUnit::getSharedInstance(PacketDataUnitType type, PacketDataUnitResult result,
                                                    Address ta, Address sa) {
    PacketDataUnitPtr unit = getSharedInstance(type, ta, sa);
    unit->mResult = result;
    return unit;
}

PacketDataUnitPtr PacketDataUnit::getSharedInstance(PacketDataUnitType type, const std::uint8_t* data,
                                                    std::uint16_t len, Address ta, Address sa) {
    PacketDataUnitPtr unit = getSharedInstance(type, ta, sa);
    unit->setData(data, len);
    return unit;
}

PacketDataUnitPtr PacketDataUnit::getSharedInstance(PacketDataUnitType type, std::string data, Address ta,
                                                    Address sa) {
    PacketDataUnitPtr unit = getSharedInstance(type, ta, sa);
    unit->setData(data);
    return unit;
}

PacketDataUnitPtr PacketDataUnit::getSharedInstance(PacketDataUnitType type, std::vector<std::uint8_t> data,
                                                    Address ta, Address sa) {
    PacketDataUnitPtr unit = getSharedInstance(type, ta, sa);
    unit->setData(std::move(data));
    return unit;
}

PacketDataUnitPtr PacketDataUnit::getSharedInstance16(PacketDataUnitType type, const std::uint16_t* data,
                                                      std::uint16_t count, Address ta, Address sa) {
    PacketDataUnitPtr unit = getSharedInstance(type, ta, sa);
    unit->setData16(data, count);
    return unit;
}

PacketDataUnitPtr PacketDataUnit::getSharedInstance16(PacketDataUnitType type,
                                                      std::vector<std::uint16_t> data, Address ta,
                                                      Address sa) {
    PacketDataUnitPtr unit = getSharedInstance(type, ta, sa);
    unit->setData16(data);
    return unit;
}

PacketDataUnitPtr PacketDataUnit::getSharedInstance(const PacketDataUnitPtr& other) {
    // Copies the type, payload and addresses only: the result is not carried over and the
    // timestamp is taken anew.
    return getSharedInstance(other->mType, other->mData, other->mTargetAddress, other->mSourceAddress);
}

void PacketDataUnit::setData(std::vector<std::uint8_t> data) { mData = std::move(data); }

void PacketDataUnit::setData(const std::string& data) { mData.assign(data.begin(), data.end()); }

// Since len is 16 bits, a payload from a raw buffer holds at most 65535 bytes.
void PacketDataUnit::setData(const std::uint8_t* data, std::uint16_t len) { mData.assign(data, data + len); }

void PacketDataUnit::setData16(const std::vector<std::uint16_t>& data) {
    mData = toBigEndianBytes(data.data(), data.size());
}

void PacketDataUnit::setData16(const std::uint16_t* data, std::uint16_t count) {
    mData = toBigEndianBytes(data, count);
}

// Returns a copy, so callers cannot change the stored payload through it.
std::vector<std::uint8_t> PacketDataUnit::getData() const { return mData; }

// buf must hold max bytes. A larger payload copies nothing and sets *len to 0.
bool PacketDataUnit::getData(std::uint8_t* buf, std::uint16_t* len, std::uint16_t max) const {
    if (mData.size() > max) {
        *len = 0;
        return false;
    }
    std::copy(mData.begin(), mData.end(), buf);
    *len = static_cast<std::uint16_t>(mData.size());
    return true;
}

std::vector<std::uint16_t> PacketDataUnit::getData16() const {
    std::vector<std::uint16_t> values;
    values.reserve((mData.size() + 1) / 2);
    for (std::size_t i = 0; i < mData.size(); i += 2) {
        // An odd trailing byte becomes a high byte with a zero low byte, so {0xAB} reads back as
        // 0xAB00.
        std::uint16_t low = i + 1 < mData.size() ? mData[i + 1] : 0;
        values.push_back(static_cast<std::uint16_t>(mData[i] << 8 | low));
    }
    return values;
}

bool PacketDataUnit::getData16(std::uint16_t* buf, std::uint16_t* count, std::uint16_t max) const {
    // Room is counted in bytes: max values hold 2*max bytes, so 2*max-1 bytes still fit, giving
    // max values with the last one padded.
    if (mData.size() > 2u * max) {
        *count = 0;
        return false;
    }
    std::vector<std::uint16_t> values = getData16();
    std::copy(values.begin(), values.end(), buf);
    *count = static_cast<std::uint16_t>(values.size());
    return true;
}

std::string PacketDataUnit::getDataAsString() const { return std::string(mData.begin(), mData.end()); }

std::string PacketDataUnit::getDataAsEscapedString() const {
    std::string text;
    for (std::uint8_t byte : mData) {
        // Printable ASCII from 0x20 to 0x7E is kept as is; every other byte becomes four
        // characters such as "\x0a".
        if (byte >= 0x20 && byte <= 0x7E) {
            text += static_cast<char>(byte);
        } else {
            // Four characters plus the terminating NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(byte));
            text += escaped;
        }
    }
    return text;
}

const char* PacketDataUnit::getTypeName(PacketDataUnitType type) {
    switch (type) {
        case PacketDataUnitType::Request:
            return "Request";
        case PacketDataUnitType::Confirmation:
            return "Confirmation";
        case PacketDataUnitType::Indication:
            return "Indication";
        case PacketDataUnitType::ChangeParameterRequest:
            return "Change Parameter Request";
        case PacketDataUnitType::ChangeParameterConfirmation:
            return "Change Parameter Confirmation";
        case PacketDataUnitType::BreakSendRequest:
            return "Break Send Request";
        case PacketDataUnitType::BreakReceiveIndication:
            return "Break Receive Indication";
    }
    // Reached for any value outside the listed enumerators.
    return "Unknown";
}

bool operator==(const PacketDataUnitPtr& a, const PacketDataUnitPtr& b) {
    // Two null pointers count as equal; a null and a non-null one do not.
    if (!a || !b) {
        return a.get() == b.get();
    }
    // Only payloads are compared: type, result, addresses and timestamp are ignored.
    return a->getData() == b->getData();
}

bool operator!=(const PacketDataUnitPtr& a, const PacketDataUnitPtr& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& out, const PacketDataUnitPtr& unit) {
    if (!unit) {
        return out << "<null>";
    }
    // Prints, for example, "Request (OK) (TA=1, SA=2): 0x1;0xff"; any result other than Ok shows
    // as ERROR.
    out << PacketDataUnit::getTypeName(unit->getType())
        << (unit->getResult() == PacketDataUnitResult::Ok ? " (OK)" : " (ERROR)") << " (TA=" << std::dec
        << static_cast<unsigned>(unit->getTargetAddress())
        << ", SA=" << static_cast<unsigned>(unit->getSourceAddress()) << ")";
    std::vector<std::uint8_t> data = unit->getData();
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Bytes are printed in hexadecimal without leading zeros.
        out << (i == 0 ? ": " : ";") << "0x" << std::hex << static_cast<unsigned>(data[i]);
    }
    // Restores decimal output so that later numbers written to the stream are unaffected.
    return out << std::dec;
}
