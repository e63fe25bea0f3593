#pragma once

#include <cstdint>
#include <map>
#include <rapidxml.hpp>
#include <string>

// The flash sectors described by a GDB memory-map document. The document comes
// from the GDB server: every number is checked before it is used.
class MemoryMap {
public:
    using Sectors = std::map<unsigned int, unsigned int>;  // first address -> last address

    // A bound far above any real part, so that an absurd map cannot exhaust memory.
    static constexpr std::uint64_t kMaxSectors = std::uint64_t{1} << 18;
    // The XML parser recurses once per nesting level and every level needs a
    // '<'; bounding them keeps a hostile document from overflowing the stack
    // while leaving room for thousands of regions.
    static constexpr std::size_t kMaxMarkup = 16384;

    bool parse(const std::string& xml);
    const Sectors& getSectors() const { return mSectors; }
    const std::string& getLastError() const { return mLastError; }

private:
    bool fail(const std::string& message);
    bool parseNumber(const char* text, std::uint64_t& value);
    bool addRegion(const rapidxml::xml_node<>& memory);
    bool addFlashSectors(std::uint64_t start, std::uint64_t length, std::uint64_t blockSize);

    Sectors mSectors;
    std::string mLastError;
};
