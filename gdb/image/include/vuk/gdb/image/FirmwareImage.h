#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "vuk/gdb/image/ElfParser.h"

// The load segments of an ELF file arranged for programming: blocks in flash
// (erased by sector, then written) and blocks in RAM (written directly).
// Addresses count least addressable units (LAUs) of the target.
class FirmwareImage {
public:
    struct MemorySector {
        std::string name;
        unsigned int start;
        unsigned int end;  // inclusive
    };
    // Block or chunk start address -> bytes, in address order.
    using ImageMap = std::map<unsigned int, std::vector<unsigned char>>;
    // First and last address, both inclusive.
    using AddressRange = std::tuple<unsigned int, unsigned int>;

    // Called with each chunk in turn; returning false stops the walk.
    using ChunkVisitor = boost::function<bool(unsigned int address, const std::vector<unsigned char>& bytes)>;

    explicit FirmwareImage(ElfParser& parser);
    virtual ~FirmwareImage() = default;

    bool applyMemoryMap(std::string xml);
    bool consolidate(ImageMap& map);
    void chopImage(const ImageMap& source, int chunkBytes, ImageMap& out) const;
    void getEraseAddressRanges(std::vector<AddressRange>& ranges) const;
    bool getBinaryDataForFlashProgramming(int chunkBytes, ImageMap& out,
                                          std::vector<AddressRange>& eraseRanges);
    bool getBinaryDataForRamProgramming(int chunkBytes, ImageMap& out);
    // The checks and erase ranges of the two calls above without the chunk map,
    // for callers that walk the blocks or chunks themselves: a map of every
    // 32-byte chunk of a large image costs several times the image's size.
    bool getEraseRangesForFlashProgramming(int chunkBytes, std::vector<AddressRange>& eraseRanges);
    // The segment and chunk-size checks every download needs.
    bool checkProgramming(int chunkBytes);
    // The chunks chopImage would make, one at a time, in address order; false
    // when the visitor stopped the walk.
    bool forEachChunk(const ImageMap& source, int chunkBytes, const ChunkVisitor& visit) const;
    bool hasDataFlashData() const { return !mFlashBlocks.empty(); }
    bool hasRamData() const { return !mRamBlocks.empty(); }
    void printMap(std::ostream& os) const;

    bool isLittleEndian() const { return mLittleEndian; }
    unsigned int getLauWidthInBytes() const { return mLauWidth; }
    unsigned int getEntryAddress() const { return mEntryAddress; }
    const std::string& getLastError() const { return mLastError; }
    const ImageMap& getAllBlocks() const { return mAllBlocks; }
    const ImageMap& getRamBlocks() const { return mRamBlocks; }
    const ImageMap& getFlashBlocks() const { return mFlashBlocks; }
    const std::vector<boost::shared_ptr<MemorySector>>& getSectors() const { return mSectors; }

private:
    bool fail(const std::string& message);
    std::uint64_t lauCount(std::size_t bytes) const;
    bool checkSegments();
    bool checkChunkSize(int chunkBytes);
    void distributeBlocks();
    void printBlocks(std::ostream& os, const char* title, const ImageMap& blocks) const;

    std::string mLastError;
    bool mLittleEndian;
    unsigned int mLauWidth;
    unsigned int mEntryAddress;
    ImageMap mAllBlocks;
    ImageMap mRamBlocks;
    std::vector<boost::shared_ptr<MemorySector>> mSectors;
    ImageMap mFlashBlocks;
    // Set when the segments cannot be programmed as one image.
    std::string mSegmentError;
};
