/*
 * Turns an ElfParser's load segments into programming data. The constructor keys segments by start
 * address in mAllBlocks, which all count as RAM at first, and records overlap or overflow errors
 * for later. applyMemoryMap reads flash sectors, splits blocks into flash and RAM by their start
 * address and merges adjacent blocks. The programming getters report any recorded segment error,
 * check the chunk size, derive erase ranges from the sectors the image touches and cut blocks into
 * chunks. Addresses count LAUs, while block lengths count bytes.
 */
#include "vuk/gdb/image/FirmwareImage.h"

#include <algorithm>
#include <boost/make_shared.hpp>

#include "IntervalIndex.h"
#include "MemoryMap.h"

namespace {

// Addresses must end below 2^32.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

}  // namespace

FirmwareImage::FirmwareImage(ElfParser& parser)
    : mLittleEndian(parser.isLittleEndian()),
      mLauWidth(std::max(parser.getLauWidthInBytes(), 1u)),
      mEntryAddress(parser.getEntryAddress()) {
    std::vector<ElfParser::RecordPtr> segments;
    parser.getLoadSegments(segments);
    for (const auto& segment : segments) {
        const unsigned int start = segment->getStartAddress();
        // Two segments at one address would leave one of them unprogrammed.
        if (!mAllBlocks.emplace(start, segment->getData()).second) {
            mSegmentError = "Data overlap.";
        } else if (start + lauCount(segment->getLength()) > kAddressSpace) {
            mSegmentError = "Data exceeds address space.";
        }
    }
    // Until a memory map is applied, every block is treated as RAM.
    mRamBlocks = mAllBlocks;
}

bool FirmwareImage::fail(const std::string& message) {
    mLastError = message;
    return false;
}

// Addresses covered by a number of bytes; an odd byte at the end still occupies a unit.
std::uint64_t FirmwareImage::lauCount(std::size_t bytes) const { return (bytes + mLauWidth - 1) / mLauWidth; }

bool FirmwareImage::checkSegments() { return mSegmentError.empty() || fail(mSegmentError); }

bool FirmwareImage::checkChunkSize(int chunkBytes) {
    // Chunks must be whole units so each one starts on an address; at LAU 2, 6 passes and 5 fails.
    return (chunkBytes > 0 && chunkBytes % static_cast<int>(mLauWidth) == 0) || fail("Invalid chunk size.");
}

bool FirmwareImage::applyMemoryMap(std::string xml) {
    MemoryMap map;
    if (!map.parse(xml)) {
        return fail(map.getLastError());
    }
    for (const auto& sector : map.getSectors()) {
        // Sectors are appended, so a second map adds to those already present.
        mSectors.push_back(boost::make_shared<MemorySector>(MemorySector{"", sector.first, sector.second}));
    }
    distributeBlocks();
    // Errors recorded by the constructor surface here, after distribution and before merging.
    return checkSegments() && consolidate(mFlashBlocks) && consolidate(mRamBlocks);
}

void FirmwareImage::distributeBlocks() {
    std::vector<IntervalIndex::Interval> sectors;
    for (const auto& sector : mSectors) {
        sectors.emplace_back(sector->start, sector->end);
    }
    const IntervalIndex flash(std::move(sectors));
    mFlashBlocks.clear();
    mRamBlocks.clear();
    // A block is classified only by its first address, so one that starts in a sector but runs
    // past it still counts as flash.
    for (const auto& block : mAllBlocks) {
        (flash.overlaps(block.first, block.first) ? mFlashBlocks : mRamBlocks).insert(block);
    }
}

bool FirmwareImage::consolidate(ImageMap& map) {
    if (map.empty()) {
        return true;
    }
    auto target = map.begin();
    for (auto next = std::next(target); next != map.end();) {
        const std::uint64_t end = target->first + lauCount(target->second.size());
        // For example, a block at 0x100 with 6 bytes at LAU 2 ends at 0x103: a next block at 0x102
        // is an overlap, and one at 0x103 is merged.
        if (next->first < end) {
            return fail("Data overlap.");
        }
        // A block ending in half a unit cannot take the next one without shifting it.
        if (next->first == end && target->second.size() % mLauWidth == 0) {
            target->second.insert(target->second.end(), next->second.begin(), next->second.end());
            next = map.erase(next);
        } else {
            // No merge is possible, so the next block becomes the new merge target.
            target = next++;
        }
    }
    return true;
}

void FirmwareImage::chopImage(const ImageMap& source, int chunkBytes, ImageMap& out) const {
    out.clear();
    forEachChunk(source, chunkBytes, [&out](unsigned int address, const std::vector<unsigned char>& bytes) {
        out.emplace(address, bytes);
        return true;
    });
}

bool FirmwareImage::forEachChunk(const ImageMap& source, int chunkBytes, const ChunkVisitor& visit) const {
    // A non-positive size yields no chunks; the public getters reject it earlier.
    if (chunkBytes <= 0) {
        return true;
    }
    const auto step = static_cast<std::size_t>(chunkBytes);
    std::vector<unsigned char> chunk;
    for (const auto& block : source) {
        const std::vector<unsigned char>& bytes = block.second;
        for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
            // With 8-byte chunks at LAU 2, the second chunk starts 4 addresses after the block
            // start; the last chunk may be shorter.
            const auto address = static_cast<unsigned int>(block.first + offset / mLauWidth);
            const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
            const auto last =
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(offset + step, bytes.size()));
            // The buffer is reused for every chunk, so a visitor that keeps the bytes must copy
            // them.
            chunk.assign(first, last);
            if (!visit(address, chunk)) {
                return false;
            }
        }
    }
    return true;
}

// Sectors next to each other in address and both touched by the image are erased
// as one range; a gap between regions always starts a new range.
void FirmwareImage::getEraseAddressRanges(std::vector<AddressRange>& ranges) const {
    std::vector<IntervalIndex::Interval> blocks;
    for (const auto& block : mAllBlocks) {
        if (!block.second.empty()) {
            // Spans are inclusive; empty blocks are skipped because their last address would come
            // before the first.
            blocks.emplace_back(block.first, block.first + lauCount(block.second.size()) - 1);
        }
    }
    const IntervalIndex image(std::move(blocks));
    bool open = false;
    unsigned int first = 0;
    unsigned int last = 0;
    for (const auto& sector : mSectors) {
        const bool marked = image.overlaps(sector->start, sector->end);
        // For example, marked sectors [0, 0xFFF] and [0x1000, 0x1FFF] extend one range to 0x1FFF;
        // the 64-bit sum keeps last = 0xFFFFFFFF from wrapping to 0.
        if (marked && open && sector->start == std::uint64_t{last} + 1) {
            last = sector->end;
            continue;
        }
        if (open) {
            ranges.emplace_back(first, last);
        }
        // An unmarked sector leaves no range open, so the next marked sector starts a fresh one.
        open = marked;
        first = sector->start;
        last = sector->end;
    }
    if (open) {
        ranges.emplace_back(first, last);
    }
}

bool FirmwareImage::getEraseRangesForFlashProgramming(int chunkBytes,
                                                      std::vector<AddressRange>& eraseRanges) {
    if (!checkProgramming(chunkBytes)) {
        return false;
    }
    getEraseAddressRanges(eraseRanges);
    // An erase request carries a 32-bit length: a range of the whole 4 GiB would wrap to 0.
    for (const auto& range : eraseRanges) {
        // For example, the range 0 to 0xFFFFFFFF has length 2^32 and is refused.
        if (std::uint64_t{std::get<1>(range)} - std::get<0>(range) + 1 >= kAddressSpace) {
            // Cleared so the caller never acts on a partial list.
            eraseRanges.clear();
            return fail("Erase range exceeds address space.");
        }
    }
    return true;
}

bool FirmwareImage::checkProgramming(int chunkBytes) { return checkSegments() && checkChunkSize(chunkBytes); }

bool FirmwareImage::getBinaryDataForFlashProgramming(int chunkBytes, ImageMap& out,
                                                     std::vector<AddressRange>& eraseRanges) {
    if (!getEraseRangesForFlashProgramming(chunkBytes, eraseRanges)) {
        return false;
    }
    // Flash data is produced only after the erase ranges have passed the checks.
    chopImage(mFlashBlocks, chunkBytes, out);
    return true;
}

bool FirmwareImage::getBinaryDataForRamProgramming(int chunkBytes, ImageMap& out) {
    if (!checkProgramming(chunkBytes)) {
        return false;
    }
    chopImage(mRamBlocks, chunkBytes, out);
    return true;
}

void FirmwareImage::printBlocks(std::ostream& os, const char* title, const ImageMap& blocks) const {
    if (blocks.empty()) {
        return;
    }
    os << title << std::endl;
    // The length is shown in whole units, so a trailing odd byte is dropped from the figure.
    for (const auto& block : blocks) {
        os << " - Address: 0x" << std::hex << block.first << " Length [lau]: 0x"
           << block.second.size() / mLauWidth << std::dec << std::endl;
    }
}

void FirmwareImage::printMap(std::ostream& os) const {
    os << "Firmware Map:" << std::endl;
    os << "- LAU in bytes: " << std::dec << mLauWidth << std::endl;
    os << (mLittleEndian ? "- Little Endian" : "- Big Endian") << std::endl;
    os << "- Start-Address: 0x" << std::hex << mEntryAddress << std::dec << std::endl;
    printBlocks(os, "- RAM segments:", mRamBlocks);
    printBlocks(os, "- Flash segments:", mFlashBlocks);
}
