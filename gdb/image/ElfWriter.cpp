/*
 * Serializes ElfFileData as a 32-bit ELF file: a 52-byte header, then every block from index 1 at
 * offsets computed by layoutBlocks with zero padding between them, then one 40-byte header per
 * section. layoutBlocks has to run first, because both the header's table offsets and each section
 * header's file offset come from mBlockOffsets and mEnd. Block 0 is never written.
 */
#include "ElfWriter.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "vuk/gdb/image/ByteEncoder.h"

namespace {

constexpr std::uint64_t kFileHeaderSize = 52;
constexpr std::uint16_t kProgramHeaderSize = 32;
constexpr std::uint16_t kSectionHeaderSize = 40;

// Pads with count zero bytes; a count of zero writes nothing.
void writeZeros(std::ostream& out, std::uint64_t count) {
    std::fill_n(std::ostreambuf_iterator<char>(out), count, '\0');
}

}  // namespace

ElfWriter::ElfWriter(const ElfFileData& data) : mData(data) {}

bool ElfWriter::fail(const std::string& message) {
    mLastError = message;
    return false;
}

bool ElfWriter::write(std::ostream& out) {
    // Both checks run before any byte is written, so a failed write leaves the stream untouched.
    if (mData.sectionsByName.count(".strtab") == 0) {
        return fail("Unable to locate string table.");
    }
    if (!layoutBlocks()) {
        return false;
    }
    out << encodeFileHeader();
    writeBlocks(out);
    for (const auto& header : mData.sectionHeaders) {
        out << encodeSectionHeader(*header);
    }
    return true;
}

// Each block starts where its address sits within its section's alignment.
bool ElfWriter::layoutBlocks() {
    // Slot 0 holds offset 0 so that a section's sh_offset, which is a block index, can index
    // mBlockOffsets directly.
    mBlockOffsets.assign(1, 0);
    std::uint64_t offset = kFileHeaderSize;
    for (std::size_t index = 1; index < mData.blocks.size(); ++index) {
        const auto owner = mData.blockOwners.find(static_cast<unsigned int>(index));
        if (owner == mData.blockOwners.end()) {
            return fail("Orphaned block.");
        }
        const std::uint64_t align = owner->second->sh_addralign;
        if (align > 1) {
            // The padding makes the offset congruent to sh_addr modulo align. For example, with
            // sh_addr 0x1004, align 8 and offset 53: (4 + 8 - 5) % 8 = 7, so the block starts at
            // 60, and 60 % 8 = 4 matches.
            offset += (owner->second->sh_addr % align + align - offset % align) % align;
        }
        mBlockOffsets.push_back(offset);
        offset += mData.blocks[index]->getLength();
    }
    // Offsets are 32-bit fields in the file.
    if (offset > std::numeric_limits<std::uint32_t>::max()) {
        return fail("File too large.");
    }
    mEnd = offset;
    return true;
}

// The entry address is kept; without a ".shstrtab" the sections stay unnamed.
std::string ElfWriter::encodeFileHeader() const {
    // The position of ".shstrtab" among sectionNames becomes the header's section-name index.
    const auto names = std::find(mData.sectionNames.begin(), mData.sectionNames.end(), ".shstrtab");
    const std::uint16_t namesIndex = names == mData.sectionNames.end()
                                         ? SHN_UNDEF
                                         : static_cast<std::uint16_t>(names - mData.sectionNames.begin());
    const unsigned char ident[EI_NIDENT] = {
        ELFMAG0,    ELFMAG1,
        ELFMAG2,    ELFMAG3,
        ELFCLASS32, static_cast<unsigned char>(mData.arch.littleEndian ? ELFDATA2LSB : ELFDATA2MSB),
        EV_CURRENT};
    ByteEncoder e(mData.arch.littleEndian);
    e.raw(ident, sizeof ident);
    // The type is always ET_EXEC, whatever type the loaded file had.
    e.half(ET_EXEC);
    e.half(mData.header.e_machine);
    e.word(EV_CURRENT);
    e.word(mData.header.e_entry);
    // Both the program-header and section-header offsets are mEnd; with a program-header count of
    // 0, nothing is read at the first.
    e.word(static_cast<std::uint32_t>(mEnd));
    e.word(static_cast<std::uint32_t>(mEnd));
    e.word(0);
    e.half(static_cast<std::uint16_t>(kFileHeaderSize));
    e.half(kProgramHeaderSize);
    e.half(0);
    e.half(kSectionHeaderSize);
    e.half(static_cast<std::uint16_t>(mData.sectionHeaders.size()));
    e.half(namesIndex);
    return e.str();
}

std::string ElfWriter::encodeSectionHeader(const Elf32_Shdr& header) const {
    ByteEncoder e(mData.arch.littleEndian);
    e.word(header.sh_name);
    e.word(header.sh_type);
    e.word(header.sh_flags);
    e.word(header.sh_addr);
    // sh_offset is a block index and is replaced by that block's computed file position.
    e.word(static_cast<std::uint32_t>(mBlockOffsets[header.sh_offset]));
    e.word(header.sh_size);
    e.word(header.sh_link);
    e.word(header.sh_info);
    e.word(header.sh_addralign);
    e.word(header.sh_entsize);
    return e.str();
}

void ElfWriter::writeBlocks(std::ostream& out) const {
    std::uint64_t offset = kFileHeaderSize;
    for (std::size_t index = 1; index < mData.blocks.size(); ++index) {
        // Fills the gap between the end of the previous block and this block's aligned start.
        writeZeros(out, mBlockOffsets[index] - offset);
        mData.blocks[index]->dump(out);
        offset = mBlockOffsets[index] + mData.blocks[index]->getLength();
    }
}
