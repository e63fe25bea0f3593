#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ElfFileData.h"

// Writes the sections of a loaded file back out as a minimal ELF file: the
// header, the section contents and the section headers, no program headers.
class ElfWriter {
public:
    explicit ElfWriter(const ElfFileData& data);

    bool write(std::ostream& out);
    const std::string& getLastError() const { return mLastError; }

private:
    bool fail(const std::string& message);
    bool layoutBlocks();
    std::string encodeFileHeader() const;
    std::string encodeSectionHeader(const Elf32_Shdr& header) const;
    void writeBlocks(std::ostream& out) const;

    const ElfFileData& mData;
    std::vector<std::uint64_t> mBlockOffsets;
    std::uint64_t mEnd = 0;
    std::string mLastError;
};
