#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "ElfFileData.h"

// Fills an ElfFileData from a stream. The file is untrusted: every offset and
// size is checked against the file length before anything is allocated, and
// the bytes copied out of it are limited to a small multiple of its length, so
// that tables pointing many times at the same range cannot exhaust memory.
class ElfLoader {
public:
    ElfLoader(std::istream& in, ElfFileData& data);

    bool load();
    const std::string& getLastError() const { return mLastError; }

private:
    bool fail(const std::string& message);
    bool read(std::uint64_t offset, std::uint64_t count, std::vector<unsigned char>& out);
    bool readContents(std::uint64_t offset, std::uint64_t count, std::vector<unsigned char>& out);
    bool readName(BinaryRecord& table, std::uint32_t offset, std::string& name);
    bool readFileHeader();
    bool readLoadSegments();
    bool readSectionHeader(unsigned int index, Elf32_Shdr& header);
    bool readSections();
    bool readSection(unsigned int index, BinaryRecord& names);
    void packDspicSection(Elf32_Shdr& header, const std::string& name,
                          std::vector<unsigned char>& bytes) const;
    bool readSymbols();
    bool addSymbol(const Elf32_Sym& symbol, BinaryRecord& names);

    std::istream& mIn;
    ElfFileData& mData;
    std::uint64_t mFileSize = 0;
    std::uint64_t mCopyBudget = 0;
    std::string mLastError;
};
