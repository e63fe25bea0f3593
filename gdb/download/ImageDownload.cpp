/*
 * Puts a firmware image on the target through the GDB client, either all RAM or all flash; images
 * holding both are refused. The plain path erases the image's flash ranges, writes every block in
 * packet-sized pieces and finishes the flash session; the planned path first asks the target for
 * CRCs of each flash sector or RAM piece, marks matching ones Skip, then erases and writes only
 * the rest. verify reads the result back, by CRC first. Every pass reports progress through
 * mProgress as units done of a total, and failures land in mLastError with the client's session
 * error appended.
 */
#include "vuk/gdb/download/ImageDownload.h"

#include <algorithm>
#include <boost/crc.hpp>
#include <boost/format.hpp>
#include <boost/shared_ptr.hpp>

#include "vuk/common/Logging.h"
#include "vuk/gdb/protocol/GdbInstructions.h"

namespace {

// Data bytes per write request unless set otherwise, and for kAutoChunkSize
// when the server names no PacketSize.
const unsigned kDefaultChunkBytes = 32;
// The image hands out its blocks whole (a multiple of every LAU width); the
// packet budget then cuts each into requests, so only a block's last request
// is short.
const int kWholeBlocks = 1 << 30;
// Larger sectors (a flash region without erase blocks in the map) are not
// compared: their expected contents would be held in memory.
const std::uint64_t kMaxComparedSector = 16u << 20;
// The CRC-32 of "qCRC": polynomial 0x04c11db7, not reflected, starting from all ones, no final xor.
typedef boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> TargetCrc;

// Copies bytes from offset; the caller keeps offset + bytes within data.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& data, std::size_t offset,
                                std::size_t bytes) {
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                     data.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
}

// Addresses count units of lauWidth bytes.
std::uint32_t addressAt(std::uint32_t address, std::size_t offset, unsigned lauWidth) {
    // For example address 0x1000, byte offset 6 and a 2-byte LAU give 0x1003.
    return static_cast<std::uint32_t>(address + offset / lauWidth);
}

// Counts data bytes, not address units; used as the total of a write or verify pass.
std::uint64_t byteCount(const FirmwareImage::ImageMap& chunks) {
    std::uint64_t bytes = 0;
    for (const auto& chunk : chunks) {
        bytes += chunk.second.size();
    }
    return bytes;
}

// The parts of the blocks within the address units [start, end).
FirmwareImage::ImageMap clip(const FirmwareImage::ImageMap& blocks, std::uint64_t start, std::uint64_t end,
                             unsigned lauWidth) {
    FirmwareImage::ImageMap parts;
    // upper_bound finds the first block starting after start; stepping back brings in a block that
    // starts before start but may reach into the range.
    auto block = blocks.upper_bound(static_cast<unsigned int>(start));
    if (block != blocks.begin()) {
        --block;
    }
    for (; block != blocks.end() && block->first < end; ++block) {
        // Block ends are in address units: 0x40 bytes at 0x100 with a 2-byte LAU end at 0x120.
        const std::uint64_t blockEnd = block->first + block->second.size() / lauWidth;
        const std::uint64_t first = std::max<std::uint64_t>(start, block->first);
        const std::uint64_t last = std::min(end, blockEnd);
        if (first < last) {
            // For start 0x110 in that block the part begins 0x10 units, so 0x20 bytes, into its
            // data.
            const std::size_t offset = static_cast<std::size_t>(first - block->first) * lauWidth;
            parts.emplace(static_cast<unsigned int>(first),
                          slice(block->second, offset, static_cast<std::size_t>(last - first) * lauWidth));
        }
    }
    return parts;
}

std::uint32_t crcOf(const std::uint8_t* data, std::size_t bytes) {
    TargetCrc crc;
    crc.process_bytes(data, bytes);
    return crc.checksum();
}

}  // namespace

ImageDownload::ImageDownload(GdbClient& client) : mClient(client), mChunkSize(kDefaultChunkBytes) {}

// entry is set before any check, so it holds the entry address even when the load fails; an image
// without RAM data takes the flash path.
bool ImageDownload::load(FirmwareImage& image, unsigned& entry) {
    entry = image.getEntryAddress();
    if (image.hasDataFlashData() && image.hasRamData()) {
        mLastError = "Mixed memory (Flash and RAM) images are not supported.";
        return false;
    }
    return image.hasRamData() ? loadRam(image) : loadFlash(image);
}

bool ImageDownload::checkImage(FirmwareImage& image) {
    if (image.hasDataFlashData() && image.hasRamData()) {
        mLastError = "Mixed memory (Flash and RAM) images are not supported.";
        return false;
    }
    std::vector<FirmwareImage::AddressRange> eraseRanges;
    // The erase ranges are thrown away; the call only confirms the image can be programmed, and
    // runs for RAM images too.
    if (!image.getEraseRangesForFlashProgramming(kWholeBlocks, eraseRanges)) {
        mLastError = image.getLastError();
        return false;
    }
    return true;
}

bool ImageDownload::plan(FirmwareImage& image, DownloadPlan& plan, bool compare) {
    // Comparison needs both the request and a server that offers CRC; without it every step keeps
    // its write action.
    plan.clear(compare && mClient.hasCrc());
    if (!checkImage(image)) {
        return false;
    }
    return image.hasRamData() ? planRam(image, plan) : planFlash(image, plan);
}

bool ImageDownload::addCompared(DownloadPlan& plan, DownloadPlan::Step step, const std::uint8_t* expected,
                                std::size_t bytes, DownloadPlan::Action changed) {
    step.action = changed;
    std::uint32_t found = 0;
    // Without expected data the step keeps the changed action and the target is not asked; equal
    // CRCs mark it Skip.
    if (plan.isCompared() && expected &&
        mClient.computeCrc(step.start, static_cast<std::uint32_t>(bytes), found)) {
        step.action = found == crcOf(expected, bytes) ? DownloadPlan::Action::Skip : changed;
    } else if (plan.isCompared() && expected) {
        // A failed CRC request with a session error ends planning; without one, writeEverything
        // turns the plan into a full write and clears its compared flag, which stops later steps
        // from asking.
        if (!mClient.getSessionError().empty()) {
            return fail("Unable to compare memory.");
        }
        plan.writeEverything();
    }
    plan.add(step);
    return true;
}

bool ImageDownload::planFlash(const FirmwareImage& image, DownloadPlan& plan) {
    const unsigned lauWidth = image.getLauWidthInBytes();
    for (const auto& sector : image.getSectors()) {
        // Sector ends are inclusive; one past in 64 bits so a sector ending at 0xFFFFFFFF does not
        // wrap to 0.
        const std::uint64_t end = std::uint64_t{sector->end} + 1;
        const FirmwareImage::ImageMap parts = clip(image.getFlashBlocks(), sector->start, end, lauWidth);
        // A sector holding no image data gets no step at all, so it is neither erased nor written.
        if (parts.empty()) {
            continue;
        }
        // The whole sector in bytes: units 0x0 to 0xFFF at a 1-byte LAU are 4096 bytes, whether or
        // not the image fills it.
        const std::uint64_t bytes = (end - sector->start) * lauWidth;
        std::vector<std::uint8_t> expected;
        if (plan.isCompared() && bytes <= kMaxComparedSector) {
            // Parts of the sector the image leaves empty are expected to read 0xFF.
            expected.assign(static_cast<std::size_t>(bytes), 0xFF);
            for (const auto& part : parts) {
                std::copy(
                    part.second.begin(), part.second.end(),
                    expected.begin() + static_cast<std::ptrdiff_t>((part.first - sector->start) * lauWidth));
            }
        }
        const DownloadPlan::Step step{DownloadPlan::Action::EraseAndWrite, true, sector->start, end,
                                      byteCount(parts)};
        // An empty buffer, for an uncompared plan or a sector over kMaxComparedSector, passes null
        // so the sector is always erased and written.
        if (!addCompared(plan, step, expected.empty() ? nullptr : expected.data(), expected.size(),
                         DownloadPlan::Action::EraseAndWrite)) {
            return false;
        }
    }
    return true;
}

// RAM is compared in the pieces one "X" write would carry.
bool ImageDownload::planRam(const FirmwareImage& image, DownloadPlan& plan) {
    const PacketBudget packets = budget(image);
    const unsigned lauWidth = image.getLauWidthInBytes();
    for (const auto& block : image.getRamBlocks()) {
        const std::vector<std::uint8_t>& data = block.second;
        for (std::size_t offset = 0; offset < data.size();) {
            const std::size_t bytes = packets.fit(data, offset, GdbInstructions::kMemoryWriteHeader,
                                                  PacketBudget::Encoding::Binary);
            // fit returning 0 means not even one unit fits a packet; the loop could otherwise
            // never advance.
            if (bytes == 0) {
                return fail("Memory write failed.");
            }
            // End in units, rounded up: offset 0 and 5 bytes at a 2-byte LAU give the block start
            // + 3.
            const std::uint64_t end = std::uint64_t{block.first} + (offset + bytes + lauWidth - 1) / lauWidth;
            const DownloadPlan::Step step{DownloadPlan::Action::Write, false,
                                          addressAt(block.first, offset, lauWidth), end, bytes};
            if (!addCompared(plan, step, data.data() + offset, bytes, DownloadPlan::Action::Write)) {
                return false;
            }
            offset += bytes;
        }
    }
    return true;
}

bool ImageDownload::load(FirmwareImage& image, unsigned& entry, const DownloadPlan& plan) {
    // An uncompared plan has no Skip steps, so this falls back to the plain load, which writes the
    // whole image.
    if (!plan.isCompared()) {
        return load(image, entry);
    }
    entry = image.getEntryAddress();
    if (!checkImage(image)) {
        return false;
    }
    return image.hasRamData() ? loadPlannedRam(image, plan) : loadPlannedFlash(image, plan);
}

bool ImageDownload::loadPlannedFlash(FirmwareImage& image, const DownloadPlan& plan) {
    std::vector<FirmwareImage::AddressRange> eraseRanges;
    FirmwareImage::ImageMap writes;
    for (const DownloadPlan::Step& step : plan.steps()) {
        if (step.action == DownloadPlan::Action::Skip) {
            continue;
        }
        const unsigned int last = static_cast<unsigned int>(step.end - 1);
        // Steps that meet are joined into one erase range: sectors [0x0, 0x1000) and [0x1000,
        // 0x2000) give the inclusive range 0x0 to 0x1FFF, one erase request.
        if (!eraseRanges.empty() && std::uint64_t{std::get<1>(eraseRanges.back())} + 1 == step.start) {
            std::get<1>(eraseRanges.back()) = last;
        } else {
            eraseRanges.emplace_back(step.start, last);
        }
        const FirmwareImage::ImageMap parts =
            clip(image.getFlashBlocks(), step.start, step.end, image.getLauWidthInBytes());
        writes.insert(parts.begin(), parts.end());
    }
    // When every sector is skipped nothing is erased and flashDone is not sent.
    if (writes.empty()) {
        return true;
    }
    if (!eraseFlash(eraseRanges)) {
        return fail("Unable to erase flash.");
    }
    if (!eachBlock(Phase::Write, image, writes, &ImageDownload::writeFlashChunk)) {
        return fail("Flash write failed.");
    }
    if (!mClient.flashDone()) {
        return fail("Completion of Flash write failed.");
    }
    return true;
}

bool ImageDownload::loadPlannedRam(FirmwareImage& image, const DownloadPlan& plan) {
    FirmwareImage::ImageMap writes;
    for (const DownloadPlan::Step& step : plan.steps()) {
        if (step.action != DownloadPlan::Action::Skip) {
            const FirmwareImage::ImageMap parts =
                clip(image.getRamBlocks(), step.start, step.end, image.getLauWidthInBytes());
            writes.insert(parts.begin(), parts.end());
        }
    }
    // Called even when every piece is skipped; the phase then reports 0 of 0.
    if (!eachBlock(Phase::Write, image, writes, &ImageDownload::writeRamChunk)) {
        return fail("Memory write failed.");
    }
    return true;
}

std::uint32_t ImageDownload::imageCrc(const FirmwareImage& image) {
    TargetCrc crc;
    // Blocks are fed in address order with nothing for the gaps between them, so this is the CRC
    // of the image's data alone.
    for (const auto& block : image.getAllBlocks()) {
        crc.process_bytes(block.second.data(), block.second.size());
    }
    return crc.checksum();
}

PacketBudget ImageDownload::budget(const FirmwareImage& image) const {
    const std::size_t packetSize = mClient.getPacketSize();
    // An explicit chunk size wins; auto takes the server's PacketSize, or 32 when the server named
    // none (packet size 0).
    const unsigned chunk = mChunkSize != kAutoChunkSize ? mChunkSize
                           : packetSize != 0            ? static_cast<unsigned>(packetSize)
                                                        : kDefaultChunkBytes;
    return PacketBudget(packetSize, chunk, image.getLauWidthInBytes());
}

// Resets the count and reports 0 of total at once, so a pass shows up before its first request.
void ImageDownload::startPhase(Phase phase, std::uint64_t total) {
    mPhase = phase;
    mDone = 0;
    mTotal = total;
    if (mProgress) {
        mProgress(mPhase, mDone, mTotal);
    }
}

void ImageDownload::advance(std::uint64_t units) {
    mDone += units;
    if (mProgress) {
        mProgress(mPhase, mDone, mTotal);
    }
}

// checkProgramming vets the RAM image before anything is written.
bool ImageDownload::loadRam(FirmwareImage& image) {
    if (!image.checkProgramming(kWholeBlocks)) {
        mLastError = image.getLastError();
        return false;
    }
    if (!eachBlock(Phase::Write, image, image.getRamBlocks(), &ImageDownload::writeRamChunk)) {
        return fail("Memory write failed.");
    }
    return true;
}

// Blocks are cut into packets as they go: a copy of the image in chunks would
// cost several times its size.
bool ImageDownload::eachBlock(Phase phase, const FirmwareImage& image, const FirmwareImage::ImageMap& blocks,
                              BlockStep step) {
    // The budget is computed once per pass from the current packet and chunk sizes.
    const PacketBudget packets = budget(image);
    startPhase(phase, byteCount(blocks));
    for (const auto& block : blocks) {
        // The first block that fails ends the pass; later blocks are not touched.
        if (!(this->*step)(block.first, block.second, packets, image.getLauWidthInBytes())) {
            return false;
        }
    }
    return true;
}

// Writes with "X" while the server takes it. A server without "X" (QEMU answers
// it with the empty "not supported" reply) gets this piece again, and every
// later one, as a hexadecimal "M" write, in pieces sized for hexadecimal; an
// error reply fails the write.
bool ImageDownload::writeRamChunk(std::uint32_t address, const std::vector<std::uint8_t>& data,
                                  const PacketBudget& packets, unsigned lauWidth) {
    boost::shared_ptr<GdbInstructions> channel;
    std::size_t offset = 0;
    while (offset < data.size()) {
        // Read on each piece because a fallback can happen in the middle of a block.
        const bool raw = mRawWrites;
        const std::size_t bytes =
            packets.fit(data, offset, GdbInstructions::kMemoryWriteHeader,
                        raw ? PacketBudget::Encoding::Binary : PacketBudget::Encoding::Hex);
        // The channel is fetched so a failed write can be asked whether the server did not support
        // it.
        if (bytes == 0 || !mClient.getInstructionsChannel(channel)) {
            return false;
        }
        if (!mClient.writeMemory(addressAt(address, offset, lauWidth), slice(data, offset, bytes), raw)) {
            if (!raw || !channel->wasUnsupported()) {
                return false;
            }
            mRawWrites = false;
            // offset is not advanced: the same data is sized again for hexadecimal and resent.
            continue;
        }
        offset += bytes;
        advance(bytes);
    }
    return true;
}

bool ImageDownload::fail(const std::string& message) {
    const std::string cause = mClient.getSessionError();
    // The session error, when there is one, follows the message after a space.
    mLastError = cause.empty() ? message : message + " " + cause;
    return false;
}

bool ImageDownload::loadFlash(FirmwareImage& image) {
    std::vector<FirmwareImage::AddressRange> eraseRanges;
    // Plain flash load order: erase ranges from the image, erase them all, write every block, then
    // flashDone; any failure stops the rest.
    if (!image.getEraseRangesForFlashProgramming(kWholeBlocks, eraseRanges)) {
        mLastError = image.getLastError();
        return false;
    }
    if (!eraseFlash(eraseRanges)) {
        return fail("Unable to erase flash.");
    }
    if (!eachBlock(Phase::Write, image, image.getFlashBlocks(), &ImageDownload::writeFlashChunk)) {
        return fail("Flash write failed.");
    }
    if (!mClient.flashDone()) {
        return fail("Completion of Flash write failed.");
    }
    return true;
}

bool ImageDownload::eraseFlash(const std::vector<FirmwareImage::AddressRange>& ranges) {
    // The erase phase counts address units of the ranges, while the write and verify phases count
    // bytes.
    std::uint64_t total = 0;
    for (const auto& range : ranges) {
        total += std::uint64_t(std::get<1>(range)) - std::get<0>(range) + 1;
    }
    startPhase(Phase::Erase, total);
    for (const auto& range : ranges) {
        const std::uint32_t first = std::get<0>(range);
        // In 64 bits: the image refuses ranges whose length would wrap to 0 in 32.
        const std::uint64_t length = std::uint64_t{std::get<1>(range)} - first + 1;
        Logging() << boost::format("Erasing zone starting 0x%x, len = 0x%x") % first % length;
        if (!mClient.flashErase(first, static_cast<std::uint32_t>(length))) {
            return false;
        }
        advance(length);
    }
    return true;
}

bool ImageDownload::writeFlashChunk(std::uint32_t address, const std::vector<std::uint8_t>& data,
                                    const PacketBudget& packets, unsigned lauWidth) {
    for (std::size_t offset = 0; offset < data.size();) {
        // Flash writes are always binary; unlike RAM there is no hexadecimal fallback.
        const std::size_t bytes =
            packets.fit(data, offset, GdbInstructions::kFlashWriteHeader, PacketBudget::Encoding::Binary);
        const std::uint32_t at = addressAt(address, offset, lauWidth);
        Logging() << boost::format("Writing: 0x%x , len = 0x%x") % at % bytes;
        // bytes is logged before it is checked, so a zero-length attempt still appears in the log.
        if (bytes == 0 || !mClient.flashWrite(at, slice(data, offset, bytes))) {
            return false;
        }
        offset += bytes;
        advance(bytes);
    }
    return true;
}

bool ImageDownload::verify(FirmwareImage& image) {
    // Checks the image's own blocks, not a plan, so regions a load skipped are verified too.
    const FirmwareImage::ImageMap& blocks =
        image.hasRamData() ? image.getRamBlocks() : image.getFlashBlocks();
    return eachBlock(Phase::Verify, image, blocks, &ImageDownload::verifyBlock);
}

// A matching CRC settles a block in one request; otherwise it is read back
// in pieces to find the first byte that differs.
bool ImageDownload::verifyBlock(std::uint32_t address, const std::vector<std::uint8_t>& expected,
                                const PacketBudget& packets, unsigned lauWidth) {
    // A CRC mismatch, or a failed CRC request, falls through to reading back.
    if (mClient.hasCrc() && crcMatches(address, expected)) {
        advance(expected.size());
        return true;
    }
    for (std::size_t offset = 0; offset < expected.size();) {
        // Reads are capped at the budget's readBytes, the last one shorter.
        const std::size_t bytes = std::min(packets.readBytes(), expected.size() - offset);
        const std::uint32_t at = addressAt(address, offset, lauWidth);
        std::vector<std::uint8_t> found;
        // A short read counts as a failure, since a mismatch scan over fewer bytes would miss the
        // tail.
        if (!mClient.readMemory(at, bytes, found) || found.size() != bytes) {
            return fail((boost::format("Unable to read back memory at 0x%x.") % at).str());
        }
        const auto first = expected.begin() + static_cast<std::ptrdiff_t>(offset);
        const auto difference = std::mismatch(found.begin(), found.end(), first);
        if (difference.first != found.end()) {
            // where is a byte offset; the message turns it into a unit address, so byte 5 of a
            // block at 0x200 with a 2-byte LAU is 0x202.
            const std::size_t where = offset + static_cast<std::size_t>(difference.first - found.begin());
            mLastError = (boost::format("Verification failed at 0x%x: expected 0x%02x, found 0x%02x.") %
                          addressAt(address, where, lauWidth) % unsigned(*difference.second) %
                          unsigned(*difference.first))
                             .str();
            return false;
        }
        offset += bytes;
        advance(bytes);
    }
    return true;
}

// The target's CRC request must succeed and agree with the local CRC; a failed request counts as
// no match.
bool ImageDownload::crcMatches(std::uint32_t address, const std::vector<std::uint8_t>& expected) {
    std::uint32_t found = 0;
    return mClient.computeCrc(address, static_cast<std::uint32_t>(expected.size()), found) &&
           found == crcOf(expected.data(), expected.size());
}
