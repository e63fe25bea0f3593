/*
 * Declares the unit that the request layer and packet adapters exchange, and the shared pointer
 * that carries it between them. Units are built through the getSharedInstance factories and handed
 * on as PacketDataUnitPtr. Byte, string and 16-bit accessors all read and write the one byte
 * payload in mData. A confirmation carries its outcome in the result field, which stays Ok unless
 * set.
 */
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Explicit values over a fixed 32-bit type keep each kind's number the same however the
// enumerators are ordered; requests and their confirmations sit next to each other in pairs.
enum class PacketDataUnitType : std::uint32_t {
    Request = 0,
    Confirmation = 1,
    Indication = 2,
    ChangeParameterRequest = 3,
    ChangeParameterConfirmation = 4,
    BreakSendRequest = 5,
    BreakReceiveIndication = 6,
};

// Ok is 0 and is the initial value of mResult, so a unit whose result is never set reads as Ok.
enum class PacketDataUnitResult : std::uint32_t { Ok = 0, Error = 1 };

class PacketDataUnit;
typedef boost::shared_ptr<PacketDataUnit> PacketDataUnitPtr;

// The unit exchanged between the request layer and a packet adapter: a kind,
// two one-byte addresses, a payload, a time stamp and, for confirmations, a result.
class PacketDataUnit {
public:
    // One byte each, so target and source addresses range from 0 to 255.
    typedef std::uint8_t Address;

    PacketDataUnit(PacketDataUnitType type, Address ta, Address sa);
    virtual ~PacketDataUnit() = default;

    static PacketDataUnitPtr getSharedInstance(PacketDataUnitType type, Address ta, Address sa);
    static PacketDataUnitPtr getSharedInstance(PacketDataUnitType type, PacketDataUnitResult result,
                                               Address ta, Address sa);
    // len is 16-bit, so a payload given this way holds at most 65535 bytes.
    static PacketDataUnitPtr getSharedInstance(PacketDataUnitType type, const std::uint8_t* data,
                                               std::uint16_t len, Address ta, Address sa);
    static PacketDataUnitPtr getSharedInstance(PacketDataUnitType type, std::string data, Address ta,
                                               Address sa);
    static PacketDataUnitPtr getSharedInstance(PacketDataUnitType type, std::vector<std::uint8_t> data,
                                               Address ta, Address sa);
    // count is in 16-bit values, not bytes.
    static PacketDataUnitPtr getSharedInstance16(PacketDataUnitType type, const std::uint16_t* data,
                                                 std::uint16_t count, Address ta, Address sa);
    static PacketDataUnitPtr getSharedInstance16(PacketDataUnitType type, std::vector<std::uint16_t> data,
                                                 Address ta, Address sa);
    // Copy of kind, addresses and payload with a fresh time stamp and result Ok.
    static PacketDataUnitPtr getSharedInstance(const PacketDataUnitPtr& other);

    void setData(std::vector<std::uint8_t> data);
    void setData(const std::string& data);
    void setData(const std::uint8_t* data, std::uint16_t len);
    void setData16(const std::vector<std::uint16_t>& data);
    void setData16(const std::uint16_t* data, std::uint16_t count);

    std::vector<std::uint8_t> getData() const;
    // max is the capacity of buf, passed by the caller; the payload length comes back through len.
    bool getData(std::uint8_t* buf, std::uint16_t* len, std::uint16_t max) const;
    std::vector<std::uint16_t> getData16() const;
    bool getData16(std::uint16_t* buf, std::uint16_t* count, std::uint16_t max) const;
    std::string getDataAsString() const;
    std::string getDataAsEscapedString() const;

    PacketDataUnitType getType() const { return mType; }
    Address getTargetAddress() const { return mTargetAddress; }
    Address getSourceAddress() const { return mSourceAddress; }
    // A 32-bit count of milliseconds covers 2^32 ms, about 49.7 days after mNetEpoch.
    std::uint32_t getTimeStamp() const { return mTimeStamp; }
    PacketDataUnitResult getResult() const { return mResult; }
    void setResult(PacketDataUnitResult result) { mResult = result; }

    // Static, so a kind can be named without a unit.
    static const char* getTypeName(PacketDataUnitType type);

    // Set once at start-up; time stamps count milliseconds from it.
    static const boost::posix_time::ptime mNetEpoch;

private:
    PacketDataUnitType mType;
    Address mTargetAddress;
    Address mSourceAddress;
    // The only payload storage: the 16-bit setters and getters have to go through these bytes too.
    std::vector<std::uint8_t> mData;
    std::uint32_t mTimeStamp;
    PacketDataUnitResult mResult = PacketDataUnitResult::Ok;
};

// Units compare by payload only.
bool operator==(const PacketDataUnitPtr& a, const PacketDataUnitPtr& b);
bool operator!=(const PacketDataUnitPtr& a, const PacketDataUnitPtr& b);
// Takes the shared pointer, so a unit prints without being dereferenced by the caller.
std::ostream& operator<<(std::ostream& out, const PacketDataUnitPtr& unit);
