#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// One contiguous block of target memory with a read cursor whose typed reads
// decode values the way the target stores them.
class BinaryRecord {
public:
    struct MachineArch {
        bool littleEndian;
        unsigned int lauWidth;      // bytes per least addressable unit: 1 or 2
        unsigned int addressWidth;  // bytes per stored pointer: 2 or 4
    };

    BinaryRecord(unsigned int startAddress, const std::vector<unsigned char>& data, MachineArch arch);
    BinaryRecord(unsigned int startAddress, std::vector<unsigned char>&& data, MachineArch arch);
    virtual ~BinaryRecord() = default;

    std::size_t getPos() const { return mPos; }
    bool seek(std::size_t offset);
    bool seekAddress(unsigned int address);
    bool addrIsInRange(unsigned int address) const;

    // Past the end, missing bytes read as 0 and the cursor stays at the end;
    // a later seek makes the record readable again.
    int readByte();
    unsigned int readWord();
    unsigned int readLong();
    double readDouble();
    unsigned int readAddressPtr();
    char readCChar();
    // Without a terminator before the end of the record (also when already at
    // the end) the output is left unchanged and the cursor moves to the end.
    void readCString(std::string& out);
    void readString(std::string& out);
    void read(char* buffer, std::size_t count);
    void read(unsigned char* buffer, std::size_t count);
    std::uint64_t readULEB128();
    std::int64_t readSLEB128();

    void dump(std::ostream& os) const;

    unsigned int getStartAddress() const { return mStartAddress; }
    std::size_t getLength() const { return mData.size(); }
    const std::vector<unsigned char>& getData() const { return mData; }
    bool isLittleEndian() const { return mArch.littleEndian; }
    unsigned int getLauWidth() const { return mArch.lauWidth; }
    unsigned int getAddressWidth() const { return mArch.addressWidth; }

private:
    bool byteOffsetOf(unsigned int address, std::uint64_t& offset) const;
    std::uint64_t readLeb128(unsigned int& bitCount, unsigned char& lastByte);
    std::size_t remaining() const { return mData.size() - mPos; }

    unsigned int mStartAddress;
    MachineArch mArch;
    std::vector<unsigned char> mData;
    std::size_t mPos = 0;
};

std::ostream& operator<<(std::ostream& os, const boost::shared_ptr<BinaryRecord>& record);
