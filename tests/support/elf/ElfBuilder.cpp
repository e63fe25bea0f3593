/*
 * Collects segments, sections and symbols, and then build lays out a 32-bit ELF executable. The
 * file header and program headers come first, then each section's bytes at its alignment, then the
 * bytes of segments with contents of their own, then the section header table on a 4-byte
 * boundary. allSections puts a null section at index 0, adds symbol and string tables when there
 * are symbols, and puts the section-name table last. Section indices handed to callers therefore
 * start at 1. ByteEncoder, given the byte order, assembles the header and table fields.
 */
#include "vuk/testing/elf/ElfBuilder.h"

#include <elf.h>

#include "vuk/gdb/image/ByteEncoder.h"

namespace {

// Pads with zero bytes until the size is a multiple of alignment; an alignment of 0 or 1 adds
// nothing. For example, size 53 with alignment 4 gains three bytes.
void align(std::string& file, std::uint32_t alignment) {
    while (alignment > 1 && file.size() % alignment != 0) {
        file += '\0';
    }
}

// Returns the offset where the name starts and ends the name with a NUL, so the offset can be
// stored in an entry.
std::uint32_t appendName(ElfBuilder::Bytes& table, const std::string& name) {
    const auto offset = static_cast<std::uint32_t>(table.size());
    table.insert(table.end(), name.begin(), name.end());
    table.push_back(0);
    return offset;
}

}  // namespace

ElfBuilder::ElfBuilder(std::uint16_t machine, bool littleEndian, std::uint32_t flags)
    : mMachine(machine), mLittleEndian(littleEndian), mFlags(flags) {}

ElfBuilder& ElfBuilder::entry(std::uint32_t address) {
    mEntry = address;
    return *this;
}

ElfBuilder& ElfBuilder::segment(std::uint32_t loadAddress, Bytes contents) {
    const auto size = static_cast<std::uint32_t>(contents.size());
    mSegments.push_back({loadAddress, std::move(contents), size, -1});
    return *this;
}

ElfBuilder& ElfBuilder::emptySegment(std::uint32_t loadAddress, std::uint32_t memorySize) {
    mSegments.push_back({loadAddress, {}, memorySize, -1});
    return *this;
}

ElfBuilder& ElfBuilder::sectionSegment(std::uint16_t section, std::uint32_t loadAddress) {
    // section is the 1-based index returned by section(), hence the -1; at() throws for an unknown
    // index. The size is taken from the contents now, so a nobits section gives 0.
    const auto size = static_cast<std::uint32_t>(mSections.at(section - 1u).contents.size());
    mSegments.push_back({loadAddress, {}, size, section});
    return *this;
}

std::uint16_t ElfBuilder::section(const std::string& name, std::uint32_t type, std::uint32_t address,
                                  Bytes contents, std::uint32_t align) {
    const auto size = static_cast<std::uint32_t>(contents.size());
    mSections.push_back({name, type, address, std::move(contents), size, align, 0});
    // The returned index counts from 1 because allSections places the null section at 0.
    return static_cast<std::uint16_t>(mSections.size());
}

std::uint16_t ElfBuilder::nobitsSection(const std::string& name, std::uint32_t address, std::uint32_t size) {
    mSections.push_back({name, SHT_NOBITS, address, {}, size, 4, 0});
    return static_cast<std::uint16_t>(mSections.size());
}

ElfBuilder& ElfBuilder::symbol(const std::string& name, std::uint32_t value, std::uint16_t section,
                               std::uint8_t binding, std::uint8_t type) {
    // ELF32_ST_INFO puts binding in the high four bits and type in the low four; the defaults 1
    // and 1 give a global object symbol.
    mSymbols.push_back({name, value, section, static_cast<std::uint8_t>(ELF32_ST_INFO(binding, type))});
    return *this;
}

ElfBuilder::Bytes ElfBuilder::symbolTable(Bytes& names) const {
    ByteEncoder table(mLittleEndian);
    // Both tables begin with a reserved entry, a NUL byte for names and 16 zero bytes for the
    // first symbol, so real entries start at 1.
    names.push_back(0);
    table.raw(Bytes(16).data(), 16);
    for (const Symbol& s : mSymbols) {
        // Each 16-byte entry holds the name offset, value, size 0, info, other 0 and section
        // index.
        table.word(appendName(names, s.name));
        table.word(s.value);
        table.word(0);
        table.byte(s.info);
        table.byte(0);
        table.half(s.section);
    }
    return Bytes(table.str().begin(), table.str().end());
}

// The caller's sections, then the symbol and string tables, then the section names.
std::vector<ElfBuilder::Section> ElfBuilder::allSections() const {
    std::vector<Section> sections{Section{"", SHT_NULL, 0, {}, 0, 0, 0}};
    sections.insert(sections.end(), mSections.begin(), mSections.end());
    if (!mSymbols.empty()) {
        Bytes names;
        Bytes symbols = symbolTable(names);
        const auto size = static_cast<std::uint32_t>(symbols.size());
        // The string table is pushed right after the symbol table, so its index is the current
        // count plus one, and it becomes the symbol table's link.
        const auto stringIndex = static_cast<std::uint32_t>(sections.size() + 1);
        sections.push_back({".symtab", SHT_SYMTAB, 0, std::move(symbols), size, 4, stringIndex});
        sections.push_back({".strtab", SHT_STRTAB, 0, names, static_cast<std::uint32_t>(names.size()), 1, 0});
    }
    // build fills this last entry once every section name is known and relies on it staying last.
    sections.push_back({".shstrtab", SHT_STRTAB, 0, {}, 0, 1, 0});
    return sections;
}

std::string ElfBuilder::build() const {
    std::vector<Section> sections = allSections();
    Bytes sectionNames{0};
    std::vector<std::uint32_t> nameOffsets;
    for (const Section& s : sections) {
        // The null section gets offset 0, the leading NUL of the name table.
        nameOffsets.push_back(s.name.empty() ? 0 : appendName(sectionNames, s.name));
    }
    sections.back().contents = sectionNames;
    sections.back().size = static_cast<std::uint32_t>(sectionNames.size());

    // Reserves zeros for the file header and one 32-byte program header per segment, which are
    // overwritten once all offsets are known.
    std::string file(kFileHeaderSize + mSegments.size() * kProgramHeaderSize, '\0');
    std::vector<std::uint32_t> sectionOffsets;
    for (const Section& s : sections) {
        align(file, s.align);
        sectionOffsets.push_back(static_cast<std::uint32_t>(file.size()));
        file.append(s.contents.begin(), s.contents.end());
    }
    std::vector<std::uint32_t> segmentOffsets;
    for (const Segment& s : mSegments) {
        // A section-backed segment points at its section's offset. Its index is 1-based and
        // sectionOffsets includes the null section at 0, so the index lines up without adjustment.
        segmentOffsets.push_back(s.section < 0 ? static_cast<std::uint32_t>(file.size())
                                               : sectionOffsets[static_cast<std::size_t>(s.section)]);
        file.append(s.contents.begin(), s.contents.end());
    }
    align(file, 4);
    const auto sectionHeaderOffset = static_cast<std::uint32_t>(file.size());

    ByteEncoder header(mLittleEndian);
    const unsigned char ident[EI_NIDENT] = {
        ELFMAG0,   ELFMAG1,    ELFMAG2,
        ELFMAG3,   ELFCLASS32, static_cast<unsigned char>(mLittleEndian ? ELFDATA2LSB : ELFDATA2MSB),
        EV_CURRENT};
    header.raw(ident, sizeof ident);
    header.half(ET_EXEC);
    header.half(mMachine);
    header.word(EV_CURRENT);
    header.word(mEntry);
    // With no segments the program header offset is 0, since there is no table.
    header.word(mSegments.empty() ? 0 : static_cast<std::uint32_t>(kFileHeaderSize));
    header.word(sectionHeaderOffset);
    header.word(mFlags);
    header.half(kFileHeaderSize);
    header.half(kProgramHeaderSize);
    header.half(static_cast<std::uint16_t>(mSegments.size()));
    header.half(kSectionHeaderSize);
    header.half(static_cast<std::uint16_t>(sections.size()));
    // The section-name table is always last, so its index is the count minus one.
    header.half(static_cast<std::uint16_t>(sections.size() - 1));
    for (std::size_t i = 0; i < mSegments.size(); ++i) {
        const Segment& s = mSegments[i];
        const std::uint32_t fileSize =
            s.section < 0 ? static_cast<std::uint32_t>(s.contents.size()) : s.memorySize;
        header.word(PT_LOAD);
        // A segment with no file bytes gets offset 0.
        header.word(fileSize == 0 ? 0 : segmentOffsets[i]);
        header.word(s.loadAddress);
        header.word(s.loadAddress);
        header.word(fileSize);
        header.word(s.memorySize);
        header.word(PF_R | PF_W | PF_X);
        header.word(4);
    }
    // The header overwrites the zero placeholder of equal length, for example 52 + 2 × 32 = 116
    // bytes for two segments.
    file.replace(0, header.str().size(), header.str());

    ByteEncoder table(mLittleEndian);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        table.word(nameOffsets[i]);
        table.word(s.type);
        table.word(0);
        table.word(s.address);
        table.word(i == 0 ? 0 : sectionOffsets[i]);
        table.word(s.size);
        table.word(s.link);
        table.word(0);
        table.word(s.align);
        // Only the symbol table has fixed-size entries, 16 bytes each; every other section records
        // 0.
        table.word(s.type == SHT_SYMTAB ? 16 : 0);
    }
    return file + table.str();
}

// Writes the low `bytes` bytes of value, least significant first, for example 0x1234 with bytes 2
// becomes 0x34, 0x12. at() throws if the range runs past the end of the file.
void patchLittleEndian(std::string& file, std::size_t offset, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        file.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}
