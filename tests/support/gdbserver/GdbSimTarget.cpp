/*
 * Holds the simulated target's memory regions and registers, with each region's contents kept as a
 * byte vector that starts at 0xFF for flash and 0x00 otherwise. Every public accessor takes the
 * mutex, asks find for the one region that holds the whole range, and then works on that region's
 * bytes, so a range that crosses from one region into the next fails. Erasing flash resets whole
 * blocks, programming can only clear bits, and an optional address flips a bit after programming.
 * memoryMapXml writes the region layouts as a GDB memory map.
 */
#include "vuk/testing/gdbserver/GdbSimTarget.h"

#include <algorithm>
#include <boost/format.hpp>

bool GdbSimTarget::Region::contains(std::uint32_t address, std::size_t length) const {
    // The end is computed in 64 bits so that a range near 4 GiB cannot wrap around. Example: start
    // 0x08000000 and length 0x10000; address 0x0800FFF0 with length 16 ends exactly at the limit
    // and fits, while length 17 does not.
    std::uint64_t end = std::uint64_t(address) + length;
    return address >= layout.start && end <= std::uint64_t(layout.start) + layout.length;
}

GdbSimTarget::GdbSimTarget(const GdbSimOptions& options)
    : mRegisters(options.registerCount, std::vector<std::uint8_t>(options.registerSize, 0)),
      mCorruptFlashByte(options.corruptFlashByte) {
    for (const GdbSimRegion& layout : options.regions) {
        std::uint8_t fill = layout.kind == GdbSimRegion::Flash ? 0xFF : 0x00;
        mRegions.push_back(Region{layout, std::vector<std::uint8_t>(layout.length, fill)});
    }
}

const GdbSimTarget::Region* GdbSimTarget::find(std::uint32_t address, std::size_t length,
                                               bool flashOnly) const {
    for (const Region& region : mRegions) {
        // The first region holding the whole range wins. With flashOnly set, RAM regions are
        // skipped, so flash operations on RAM fail.
        if (region.contains(address, length) && (!flashOnly || region.layout.kind == GdbSimRegion::Flash)) {
            return &region;
        }
    }
    return nullptr;
}

GdbSimTarget::Region* GdbSimTarget::find(std::uint32_t address, std::size_t length, bool flashOnly) {
    // The non-const overload reuses the const search. Casting the constness away is valid because
    // this object is itself non-const.
    return const_cast<Region*>(static_cast<const GdbSimTarget*>(this)->find(address, length, flashOnly));
}

bool GdbSimTarget::read(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& data) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const Region* region = find(address, length, false);
    if (!region) {
        return false;
    }
    // The offset is relative to the region start, and it stays in bounds because find has already
    // checked the whole range.
    auto first = region->bytes.begin() + (address - region->layout.start);
    data.assign(first, first + length);
    return true;
}

bool GdbSimTarget::write(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mMutex);
    Region* region = find(address, data.size(), false);
    if (!region) {
        return false;
    }
    std::copy(data.begin(), data.end(), region->bytes.begin() + (address - region->layout.start));
    return true;
}

bool GdbSimTarget::flashErase(std::uint32_t address, std::uint32_t length) {
    std::lock_guard<std::mutex> lock(mMutex);
    Region* region = find(address, length, true);
    // A zero length is rejected even when the address lies inside flash.
    if (!region || length == 0) {
        return false;
    }
    // Every block the range touches is erased as a whole.
    std::uint32_t block = region->layout.blockSize ? region->layout.blockSize : region->layout.length;
    std::uint32_t offset = address - region->layout.start;
    // The range is widened outward to block boundaries. Example: block 0x1000, offset 0x1800,
    // length 0x100 gives first 0x1000 and last 0x2000. The min clamps the end when the region
    // length is not a whole number of blocks.
    std::uint32_t first = offset / block * block;
    std::uint32_t last = std::min<std::uint64_t>(
        region->layout.length, (std::uint64_t(offset) + length + block - 1) / block * block);
    std::fill(region->bytes.begin() + first, region->bytes.begin() + last, 0xFF);
    return true;
}

bool GdbSimTarget::flashProgram(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mMutex);
    Region* region = find(address, data.size(), true);
    if (!region) {
        return false;
    }
    auto cell = region->bytes.begin() + (address - region->layout.start);
    // Each byte is ANDed into its cell, so 0xFF programmed with 0x5A gives 0x5A, and programming
    // 0xA5 on top of that gives 0x00 rather than 0xA5.
    for (std::uint8_t byte : data) {
        *cell++ &= byte;
    }
    // The unsigned difference is below the size only when the corrupt address lies in [address,
    // address + size). An address below that range wraps to a huge value and fails the test.
    // Example: address 0x100, 16 bytes, corrupt address 0x105 gives 5, and bit 0 of that byte is
    // flipped.
    if (mCorruptFlashByte && *mCorruptFlashByte - address < data.size()) {
        region->bytes[*mCorruptFlashByte - region->layout.start] ^= 0x01;
    }
    return true;
}

bool GdbSimTarget::readRegister(unsigned reg, std::vector<std::uint8_t>& value) const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (reg >= mRegisters.size()) {
        return false;
    }
    value = mRegisters[reg];
    return true;
}

bool GdbSimTarget::writeRegister(unsigned reg, const std::vector<std::uint8_t>& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A write must match the register's width exactly, so partial or oversized values are refused.
    if (reg >= mRegisters.size() || value.size() != mRegisters[reg].size()) {
        return false;
    }
    mRegisters[reg] = value;
    return true;
}

std::string GdbSimTarget::memoryMapXml() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    for (const Region& region : mRegions) {
        const GdbSimRegion& layout = region.layout;
        bool flash = layout.kind == GdbSimRegion::Flash;
        // Start and length are printed in hexadecimal, for example start="0x8000000".
        xml += boost::str(boost::format("  <memory type=\"%1%\" start=\"0x%2$x\" length=\"0x%3$x\"") %
                          (flash ? "flash" : "ram") % layout.start % layout.length);
        // Only flash with a nonzero block size gets a blocksize property. Every other region is
        // written as a self-closed element.
        if (flash && layout.blockSize) {
            xml += boost::str(
                boost::format(">\n    <property name=\"blocksize\">0x%1$x</property>\n  </memory>\n") %
                layout.blockSize);
        } else {
            xml += "/>\n";
        }
    }
    return xml + "</memory-map>\n";
}
