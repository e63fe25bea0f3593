/*
 * Wraps a parsed ELF image behind lookup and decoding methods. Each load creates a fresh
 * ElfFileData and has ElfLoader fill it, keeping the loader's error text on failure. Section and
 * symbol lookups treat a header's sh_offset as an index into blocks, which yields a RecordPtr that
 * seekAddress can position. The constant readers then decode words, longs, doubles, characters or
 * C strings from that position, after checking that enough bytes remain. save hands the same data
 * to ElfWriter.
 */
#include "vuk/gdb/image/ElfParser.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/format.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>
#include <sstream>

#include "ElfFileData.h"
#include "ElfLoader.h"
#include "ElfWriter.h"

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

ElfParser::ElfParser() = default;
ElfParser::~ElfParser() = default;

const ElfFileData& ElfParser::data() const {
    // Before any load mData is null, so every getter reads this default-constructed instance
    // instead of dereferencing null.
    static const ElfFileData kNothingLoaded;
    return mData ? *mData : kNothingLoaded;
}

bool ElfParser::fail(const std::string& message) {
    mLastError = message;
    return false;
}

bool ElfParser::load(const boost::filesystem::path& path) {
    boost::filesystem::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail("Unable to read file.");
    }
    return load(file);
}

bool ElfParser::load(std::string& contents) {
    // The stream reads straight from the string's own buffer, which only has to live for this
    // synchronous call.
    boost::iostreams::stream<boost::iostreams::array_source> in(contents.data(), contents.size());
    return load(in);
}

bool ElfParser::load(std::istream& in) {
    // Each load discards the previous data, so after a failed load the parser holds whatever the
    // loader filled in, not the earlier file.
    mData.reset(new ElfFileData);
    ElfLoader loader(in, *mData);
    // On failure the loader's message is copied into mLastError, and fail returns false.
    return loader.load() || fail(loader.getLastError());
}

bool ElfParser::isLittleEndian() const { return data().arch.littleEndian; }

unsigned int ElfParser::getLauWidthInBytes() const { return data().arch.lauWidth; }

unsigned int ElfParser::getAddressWidthInBytes() const { return data().arch.addressWidth; }

unsigned int ElfParser::getMachine() const { return data().header.e_machine; }

unsigned int ElfParser::getFileType() const { return data().header.e_type; }

unsigned int ElfParser::getEntryAddress() const { return data().header.e_entry; }

void ElfParser::getLoadSegments(std::vector<RecordPtr>& segments) const { segments = data().loadSegments; }

std::vector<std::string> ElfParser::getSectionNames() const { return data().sectionNames; }

bool ElfParser::getSection(const std::string& name, RecordPtr& record) const {
    const auto section = data().sectionsByName.find(name);
    if (section == data().sectionsByName.end()) {
        return false;
    }
    // Here sh_offset is used as the index of the section's block in blocks, not as a file
    // position.
    record = data().blocks[section->second->sh_offset];
    return true;
}

void ElfParser::getDebugSections(std::map<std::string, RecordPtr>& sections) const {
    for (const auto& section : data().sectionsByName) {
        // Only names starting with ".debug_" are collected; emplace keeps any entry the caller's
        // map already has under the same name.
        if (startsWith(section.first, ".debug_")) {
            sections.emplace(section.first, data().blocks[section.second->sh_offset]);
        }
    }
}

bool ElfParser::seekAddress(unsigned int address, RecordPtr& record) const {
    // Sections are tried in header order and the first block that accepts the address wins;
    // sections with no block are skipped.
    for (const auto& section : data().sectionHeaders) {
        const RecordPtr& block = data().blocks[section->sh_offset];
        if (block && block->seekAddress(address)) {
            record = block;
            return true;
        }
    }
    return false;
}

bool ElfParser::getSymbolData(const std::string& name, unsigned int& address, RecordPtr& record) const {
    // Symbol keys carry symbolPrefix, so callers pass the bare name.
    const auto symbol = data().symbols.find(data().symbolPrefix + name);
    if (symbol == data().symbols.end()) {
        return false;
    }
    address = symbol->second->st_value;
    // st_shndx selects the section header, whose sh_offset selects the block; whether the address
    // lies in that block is left to seekAddress.
    record = data().blocks[data().sectionHeaders[symbol->second->st_shndx]->sh_offset];
    return true;
}

bool ElfParser::getSymbolDataAndSeek(const std::string& name, RecordPtr& record) const {
    unsigned int address = 0;
    // The record is tested before seeking because the section's block slot may be empty.
    return getSymbolData(name, address, record) && record && record->seekAddress(address);
}

// Positions the record at the symbol and makes sure `bytes` bytes are stored there.
bool ElfParser::seekSymbol(const std::string& name, std::size_t bytes, RecordPtr& record) const {
    // The room left is length minus position; for example, a 16-unit record positioned at 12
    // satisfies a request for at most 4.
    return getSymbolDataAndSeek(name, record) && record->getLength() - record->getPos() >= bytes;
}

bool ElfParser::getUnsignedIntConstant(const std::string& name, int size, unsigned int& out) {
    RecordPtr record;
    // Sizes other than 2 and 4 are rejected before any lookup.
    if ((size != 2 && size != 4) || !seekSymbol(name, static_cast<std::size_t>(size), record)) {
        return false;
    }
    out = size == 2 ? record->readWord() : record->readLong();
    return true;
}

bool ElfParser::getSignedIntConstant(const std::string& name, int size, int& out) {
    unsigned int value = 0;
    if (!getUnsignedIntConstant(name, size, value)) {
        return false;
    }
    // The casts sign-extend: size 2 with value 0xFFFE gives -2, while size 4 reinterprets the full
    // 32-bit pattern.
    out = size == 2 ? static_cast<std::int16_t>(value) : static_cast<std::int32_t>(value);
    return true;
}

bool ElfParser::getFloatConstant(const std::string& name, int size, double& out) {
    RecordPtr record;
    // Only 4-byte floats are accepted, and at least 4 bytes must remain after the symbol.
    if (size != 4 || !seekSymbol(name, 4, record)) {
        return false;
    }
    out = record->readDouble();
    return true;
}

bool ElfParser::getCharArrayConstant(const std::string& name, int count, std::vector<unsigned char>& out) {
    RecordPtr record;
    // The space needed is count times the LAU width; for example, 10 characters with a 2-byte LAU
    // need 20.
    if (count < 0 || !seekSymbol(name, static_cast<std::size_t>(count) * getLauWidthInBytes(), record)) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<unsigned char>(record->readCChar()));
    }
    return true;
}

bool ElfParser::getAddressArrayConstant(const std::string& name, int count, std::vector<unsigned int>& out) {
    const unsigned int width = getAddressWidthInBytes();
    RecordPtr record;
    // Unlike the character reader, which appends, this clears out first, so a failed call leaves
    // it empty.
    out.clear();
    // The address width must be 2 or 4 bytes; with width 4, a count of 3 needs 12 bytes.
    if (count < 0 || (width != 2 && width != 4) ||
        !seekSymbol(name, static_cast<std::size_t>(count) * width, record)) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        out.push_back(width == 2 ? record->readWord() : record->readLong());
    }
    return true;
}

bool ElfParser::getStringConstant(const std::string& name, std::string& out) {
    RecordPtr record;
    if (!getSymbolDataAndSeek(name, record)) {
        return false;
    }
    record->readCString(out);
    return true;
}

bool ElfParser::getStringConstant(unsigned int address, std::string& out) {
    RecordPtr record;
    // The string is read from the first section block that contains the address.
    if (!seekAddress(address, record)) {
        return false;
    }
    record->readCString(out);
    return true;
}

// The configuration word is as wide as the target's native integer.
bool ElfParser::readMachineWord(BinaryRecord& record, unsigned int& word) {
    // The word is 4 bytes on most listed machines, 2 on AVR, and on dsPIC it follows the address
    // width; any other machine fails with its e_machine number.
    switch (getMachine()) {
        case EM_PPC:
        case EM_ARM:
        case EM_TRICORE:
        case EM_TI_C2000:
        case ElfFileData::kMachine146:
        case EM_56800EX:
            word = record.readLong();
            return true;
        case EM_AVR:
            word = record.readWord();
            return true;
        case EM_DSPIC30F:
            word = getAddressWidthInBytes() == 4 ? record.readLong() : record.readWord();
            return true;
        default:
            return fail((boost::format("Chip (e_machine %1%) not implemented.") % getMachine()).str());
    }
}

bool ElfParser::getSymbolBasicConfig(const std::string& name, PIL_SYMBOL_CONFIG& config) {
    RecordPtr record;
    if (!getSymbolDataAndSeek(name, record) || !readMachineWord(*record, config.basicWord)) {
        return false;
    }
    // The record layout is the machine word, a real, then the address of the text.
    config.basicReal = record->readDouble();
    const unsigned int textAddress = record->readAddressPtr();
    // AVR is rejected only after the word, real and address have been consumed.
    if (getMachine() == EM_AVR) {
        return fail("AVR support not yet implemented.");
    }
    // The text may live in another section, so the first progbits record containing the address
    // replaces this one.
    if (!record->addrIsInRange(textAddress)) {
        record.reset();
        for (const auto& candidate : data().progbitsRecords) {
            if (candidate->addrIsInRange(textAddress)) {
                record = candidate;
                break;
            }
        }
    }
    // The record is null here only when no progbits record holds the text address.
    if (!record) {
        return fail((boost::format("String address out of range exception (%1%).") % name).str());
    }
    record->seekAddress(textAddress);
    std::string text;
    record->readCString(text);
    config.text = text;
    return true;
}

bool ElfParser::getSymbolAccessConfig(const std::string& name, PIL_SYMBOL_CONFIG& config) {
    RecordPtr record;
    if (!getSymbolDataAndSeek(name, record)) {
        return false;
    }
    // The access layout is three reals followed by the machine word, the reverse of the basic
    // layout.
    config.accessReal1 = record->readDouble();
    config.accessReal2 = record->readDouble();
    config.accessReal3 = record->readDouble();
    return readMachineWord(*record, config.accessWord);
}

bool ElfParser::save(std::ostream& out) {
    ElfWriter writer(data());
    return writer.write(out) || fail(writer.getLastError());
}

// The output is built in memory, so out changes only when writing succeeds.
bool ElfParser::save(std::string& out) {
    std::ostringstream stream;
    if (!save(stream)) {
        return false;
    }
    out = stream.str();
    return true;
}
