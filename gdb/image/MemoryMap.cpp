/*
 * Reads an XML memory map into flash sectors. Every memory element needs type, start and length
 * attributes. Flash regions are cut into sectors of their blocksize property, which defaults to
 * the whole length, and other regions are checked and then ignored. The size of the document and
 * the total number of sectors are bounded. Parsing stops at the first bad region, and sectors from
 * earlier regions stay.
 */
#include "MemoryMap.h"

#include <algorithm>
#include <boost/format.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace {

constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// A document the parser or the number conversion rejects: the reason after a fixed prefix.
std::string rejected(const std::string& reason) {
    return (boost::format("Exception caught: %1%") % reason).str();
}

}  // namespace

bool MemoryMap::fail(const std::string& message) {
    mLastError = message;
    return false;
}

// Decimal, 0x-prefixed hexadecimal or 0-prefixed octal, and nothing else.
bool MemoryMap::parseNumber(const char* text, std::uint64_t& value) {
    const char* digits = text;
    while (std::isspace(static_cast<unsigned char>(*digits))) {
        ++digits;
    }
    char* end = nullptr;
    // errno is reset so that ERANGE reflects only this conversion.
    errno = 0;
    value = std::strtoull(digits, &end, 0);
    while (end != nullptr && std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    // A leading digit is required because strtoull would also accept a sign.
    if (!std::isdigit(static_cast<unsigned char>(*digits)) || end == digits || *end != '\0') {
        return fail(rejected(std::string("Invalid number: ") + text));
    }
    if (errno == ERANGE) {
        return fail(rejected(std::string("Number out of range: ") + text));
    }
    return true;
}

bool MemoryMap::parse(const std::string& xml) {
    // Counting '<' bounds the number of elements cheaply, before anything is copied or parsed.
    if (static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '<')) > kMaxMarkup) {
        return fail("Memory map too large");
    }
    // rapidxml parses in place, so it needs a writable, nul-terminated copy.
    std::vector<char> text(xml.begin(), xml.end());
    text.push_back('\0');
    rapidxml::xml_document<> document;
    // rapidxml reports malformed text only by throwing.
    try {
        document.parse<0>(text.data());
    } catch (const std::exception& e) {
        return fail(rejected(e.what()));
    }
    const rapidxml::xml_node<>* map = document.first_node("memory-map");
    if (map == nullptr) {
        return fail("No memory-map found");
    }
    for (const rapidxml::xml_node<>* memory = map->first_node("memory"); memory != nullptr;
         memory = memory->next_sibling("memory")) {
        if (!addRegion(*memory)) {
            return false;
        }
    }
    return true;
}

bool MemoryMap::addRegion(const rapidxml::xml_node<>& memory) {
    const rapidxml::xml_attribute<>* type = memory.first_attribute("type");
    const rapidxml::xml_attribute<>* start = memory.first_attribute("start");
    const rapidxml::xml_attribute<>* length = memory.first_attribute("length");
    if (type == nullptr) {
        return fail("Memory type undefined");
    }
    if (start == nullptr) {
        return fail("Memory start undefined");
    }
    // A region without a length is as unusable as one without a start.
    if (length == nullptr) {
        return fail("Memory length undefined");
    }
    std::uint64_t startValue = 0;
    std::uint64_t lengthValue = 0;
    if (!parseNumber(start->value(), startValue) || !parseNumber(length->value(), lengthValue)) {
        return false;
    }
    // Without a blocksize property the region forms one sector; when several are given, the last
    // one wins.
    std::uint64_t blockSize = lengthValue;
    for (const rapidxml::xml_node<>* property = memory.first_node("property"); property != nullptr;
         property = property->next_sibling("property")) {
        const rapidxml::xml_attribute<>* name = property->first_attribute("name");
        if (name != nullptr && std::strcmp(name->value(), "blocksize") == 0 &&
            !parseNumber(property->value(), blockSize)) {
            return false;
        }
    }
    // Non-flash regions still need valid numbers but add no sectors.
    if (std::strcmp(type->value(), "flash") != 0) {
        return true;
    }
    return addFlashSectors(startValue, lengthValue, blockSize);
}

bool MemoryMap::addFlashSectors(std::uint64_t start, std::uint64_t length, std::uint64_t blockSize) {
    // A flash region without an erase size cannot be programmed safely.
    if (blockSize == 0) {
        return fail("Memory blocksize invalid");
    }
    // The region must end at or below 2^32: start 0xFFFFF000 with length 0x1000 passes, but length
    // 0x1001 fails.
    if (start >= kAddressSpace || length > kAddressSpace - start) {
        return fail("Memory region out of range");
    }
    // A tail shorter than a block gets no sector; length 0x2800 with blocksize 0x1000 gives 2
    // sectors.
    const std::uint64_t count = length / blockSize;
    // The limit is tested by subtraction so the check itself cannot overflow.
    if (count > kMaxSectors - mSectors.size()) {
        return fail("Too many memory sectors");
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t first = start + k * blockSize;
        // The last address is inclusive and fits in 32 bits, because the region check keeps first
        // + blockSize - 1 below 2^32.
        mSectors.emplace(static_cast<unsigned int>(first), static_cast<unsigned int>(first + blockSize - 1));
    }
    return true;
}
