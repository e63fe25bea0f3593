/*
 * Reads a 32-bit ELF file from a seekable stream into ElfFileData in four passes. First come the
 * file header with its byte order and machine conventions, then the loadable segments at their
 * physical addresses. Next come every section header with its name and, if it has contents, a
 * block, and last the global and weak symbols of .symtab. Each read is bounds-checked against the
 * stream's size, and contents and names share one copy budget fixed at construction, so a file
 * claiming huge sizes fails before allocating. The first failure stops the load with its text in
 * mLastError.
 */
#include "ElfLoader.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <cstring>

namespace {

// These are the sizes of the 32-bit ELF file header, program header, section header and symbol
// entry. Exactly these many bytes are decoded even where the file declares a longer stride.
constexpr std::size_t kFileHeaderSize = 52;
constexpr std::size_t kProgramHeaderSize = 32;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 16;
// Set in e_flags, this selects 4-byte dsPIC addresses; when it is clear, addresses are 2 bytes.
constexpr std::uint32_t kDspicLongAddressFlag = 0x80000000u;
// Segments, sections and names together never need more than a few times the file.
constexpr std::uint64_t kCopyFactor = 4;
// Example: a 1,000,000-byte file may copy 4,000,000 + 1,048,576 bytes of contents and names in
// total.
constexpr std::uint64_t kCopyAllowance = 1u << 20;

const char* const kUnableToRead = "Unable to read file.";

// Every field after e_ident is read in the record's byte order, so arch must already reflect
// EI_DATA.
void decodeFileHeader(BinaryRecord& r, Elf32_Ehdr& h) {
    r.read(h.e_ident, EI_NIDENT);
    h.e_type = static_cast<Elf32_Half>(r.readWord());
    h.e_machine = static_cast<Elf32_Half>(r.readWord());
    h.e_version = r.readLong();
    h.e_entry = r.readLong();
    h.e_phoff = r.readLong();
    h.e_shoff = r.readLong();
    h.e_flags = r.readLong();
    h.e_ehsize = static_cast<Elf32_Half>(r.readWord());
    h.e_phentsize = static_cast<Elf32_Half>(r.readWord());
    h.e_phnum = static_cast<Elf32_Half>(r.readWord());
    h.e_shentsize = static_cast<Elf32_Half>(r.readWord());
    h.e_shnum = static_cast<Elf32_Half>(r.readWord());
    h.e_shstrndx = static_cast<Elf32_Half>(r.readWord());
}

Elf32_Phdr decodeProgramHeader(BinaryRecord& r) {
    Elf32_Phdr h{};
    h.p_type = r.readLong();
    h.p_offset = r.readLong();
    h.p_vaddr = r.readLong();
    h.p_paddr = r.readLong();
    h.p_filesz = r.readLong();
    h.p_memsz = r.readLong();
    h.p_flags = r.readLong();
    h.p_align = r.readLong();
    return h;
}

Elf32_Shdr decodeSectionHeader(BinaryRecord& r) {
    Elf32_Shdr h{};
    h.sh_name = r.readLong();
    h.sh_type = r.readLong();
    h.sh_flags = r.readLong();
    h.sh_addr = r.readLong();
    h.sh_offset = r.readLong();
    h.sh_size = r.readLong();
    h.sh_link = r.readLong();
    h.sh_info = r.readLong();
    h.sh_addralign = r.readLong();
    h.sh_entsize = r.readLong();
    return h;
}

Elf32_Sym decodeSymbol(BinaryRecord& r) {
    Elf32_Sym s{};
    s.st_name = r.readLong();
    s.st_value = r.readLong();
    s.st_size = r.readLong();
    s.st_info = static_cast<unsigned char>(r.readByte());
    s.st_other = static_cast<unsigned char>(r.readByte());
    s.st_shndx = static_cast<Elf32_Section>(r.readWord());
    return s;
}

// Adjusts the defaults set in readFileHeader (1-byte units, 4-byte addresses) per machine; an
// unlisted machine makes the load fail.
bool machineConventions(const Elf32_Ehdr& h, BinaryRecord::MachineArch& arch, std::string& prefix) {
    switch (h.e_machine) {
        case EM_PPC:
        case EM_ARM:
        case EM_TRICORE:
        case ElfFileData::kMachine146:
            return true;
        case EM_AVR:
            arch.addressWidth = 2;
            return true;
        case EM_DSPIC30F:
            arch.addressWidth = (h.e_flags & kDspicLongAddressFlag) != 0 ? 4 : 2;
            prefix = "_";
            return true;
        case EM_TI_C2000:
            arch.lauWidth = 2;
            return true;
        case EM_56800EX:
            prefix = "F";
            return true;
        default:
            return false;
    }
}

// Keeps `keep` bytes out of every `stride`.
void keepBytes(std::vector<unsigned char>& bytes, std::size_t keep, std::size_t stride) {
    // Compacts in place: out never passes in, so no byte is overwritten before it is read.
    // Example: keep 2, stride 4 turns a b c d e f g h into a b e f.
    std::size_t out = 0;
    for (std::size_t in = 0; in < bytes.size(); ++in) {
        if (in % stride < keep) {
            bytes[out++] = bytes[in];
        }
    }
    bytes.resize(out);
}

}  // namespace

ElfLoader::ElfLoader(std::istream& in, ElfFileData& data) : mIn(in), mData(data) {
    // Clearing first lets a stream with earlier error flags still be measured. An unknown size
    // (tellg giving -1) becomes 0, so every later read fails.
    mIn.clear();
    mIn.seekg(0, std::ios::end);
    const std::streamoff end = mIn.tellg();
    mFileSize = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    mCopyBudget = kCopyFactor * mFileSize + kCopyAllowance;
}

// Steps run in order and stop at the first failure; readSymbols needs the names and blocks that
// readSections stored, and every step needs the header and arch.
bool ElfLoader::load() { return readFileHeader() && readLoadSegments() && readSections() && readSymbols(); }

bool ElfLoader::fail(const std::string& message) {
    mLastError = message;
    return false;
}

bool ElfLoader::read(std::uint64_t offset, std::uint64_t count, std::vector<unsigned char>& out) {
    // Two tests keep offset + count from wrapping: size 100, offset 90, count 20 fails because 20
    // > 10.
    if (offset > mFileSize || count > mFileSize - offset) {
        return false;
    }
    out.resize(static_cast<std::size_t>(count));
    // An earlier short read leaves eofbit or failbit set, which would make seekg fail.
    mIn.clear();
    mIn.seekg(static_cast<std::streamoff>(offset));
    mIn.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    return mIn && static_cast<std::uint64_t>(mIn.gcount()) == count;
}

bool ElfLoader::readContents(std::uint64_t offset, std::uint64_t count, std::vector<unsigned char>& out) {
    // The budget is charged before reading, so a failed read still uses it up.
    if (count > mCopyBudget) {
        return false;
    }
    mCopyBudget -= count;
    return read(offset, count, out);
}

// An offset outside the table gives an empty name; the bytes scanned count against the budget.
bool ElfLoader::readName(BinaryRecord& table, std::uint32_t offset, std::string& name) {
    name.clear();
    if (!table.seek(offset)) {
        return true;
    }
    table.readString(name);
    // This counts the bytes up to and including the NUL, or up to the table's end when none is
    // found.
    const std::uint64_t scanned = table.getPos() - offset;
    if (scanned > mCopyBudget) {
        return fail(kUnableToRead);
    }
    mCopyBudget -= scanned;
    return true;
}

bool ElfLoader::readFileHeader() {
    std::vector<unsigned char> bytes;
    if (!read(0, kFileHeaderSize, bytes)) {
        return fail("Unable to read file header.");
    }
    // These checks run on the raw bytes because the byte order is unknown until EI_DATA has been
    // checked.
    if (std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        return fail("Not an ELF file.");
    }
    if (bytes[EI_CLASS] != ELFCLASS32) {
        return fail("Only 32-bit ELF supported.");
    }
    if (bytes[EI_DATA] != ELFDATA2LSB && bytes[EI_DATA] != ELFDATA2MSB) {
        return fail("Invalid endianess.");
    }
    if (bytes[EI_VERSION] != EV_CURRENT) {
        return fail("Version not supported.");
    }
    mData.arch = {bytes[EI_DATA] == ELFDATA2LSB, 1, 4};
    BinaryRecord record(0, std::move(bytes), mData.arch);
    decodeFileHeader(record, mData.header);
    if (!machineConventions(mData.header, mData.arch, mData.symbolPrefix)) {
        return fail((boost::format("Unknown machine type (%1%).") % mData.header.e_machine).str());
    }
    return true;
}

bool ElfLoader::readLoadSegments() {
    const Elf32_Ehdr& h = mData.header;
    // Longer entries are allowed; only the first 32 bytes of each stride are decoded.
    if (h.e_phnum > 0 && h.e_phentsize < kProgramHeaderSize) {
        return fail(kUnableToRead);
    }
    for (unsigned int i = 0; i < h.e_phnum; ++i) {
        std::vector<unsigned char> bytes;
        // 64-bit arithmetic keeps e_phoff + i * e_phentsize from wrapping before the bounds check
        // in read().
        if (!read(std::uint64_t{h.e_phoff} + std::uint64_t{i} * h.e_phentsize, kProgramHeaderSize, bytes)) {
            return fail(kUnableToRead);
        }
        BinaryRecord entry(0, std::move(bytes), mData.arch);
        const Elf32_Phdr segment = decodeProgramHeader(entry);
        // Segments with no file bytes, such as pure .bss, are skipped, and memory past p_filesz is
        // not stored.
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
            continue;
        }
        std::vector<unsigned char> contents;
        if (!readContents(segment.p_offset, segment.p_filesz, contents)) {
            return fail(kUnableToRead);
        }
        // Programmed at the load address, not the run address.
        mData.loadSegments.push_back(
            boost::make_shared<BinaryRecord>(segment.p_paddr, std::move(contents), mData.arch));
    }
    return true;
}

bool ElfLoader::readSectionHeader(unsigned int index, Elf32_Shdr& header) {
    const Elf32_Ehdr& h = mData.header;
    std::vector<unsigned char> bytes;
    // Failure sets no message; callers choose the error text.
    if (index >= h.e_shnum || h.e_shentsize < kSectionHeaderSize ||
        !read(std::uint64_t{h.e_shoff} + std::uint64_t{index} * h.e_shentsize, kSectionHeaderSize, bytes)) {
        return false;
    }
    BinaryRecord entry(0, std::move(bytes), mData.arch);
    header = decodeSectionHeader(entry);
    return true;
}

bool ElfLoader::readSections() {
    const Elf32_Ehdr& h = mData.header;
    // Without a section name table the file keeps no sections, and so later no symbols.
    if (h.e_shstrndx == SHN_UNDEF || h.e_shoff == 0) {
        return true;
    }
    Elf32_Shdr namesHeader{};
    if (!readSectionHeader(h.e_shstrndx, namesHeader) || namesHeader.sh_type != SHT_STRTAB) {
        return fail("Unable to read string table header.");
    }
    std::vector<unsigned char> bytes;
    if (!readContents(namesHeader.sh_offset, namesHeader.sh_size, bytes)) {
        return fail(kUnableToRead);
    }
    BinaryRecord names(0, std::move(bytes), mData.arch);
    for (unsigned int i = 0; i < h.e_shnum; ++i) {
        if (!readSection(i, names)) {
            return false;
        }
    }
    return true;
}

bool ElfLoader::readSection(unsigned int index, BinaryRecord& names) {
    auto header = boost::make_shared<Elf32_Shdr>();
    std::string name;
    if (!readSectionHeader(index, *header)) {
        return fail(kUnableToRead);
    }
    if (!readName(names, header->sh_name, name)) {
        return false;
    }
    const std::uint32_t fileOffset = header->sh_offset;
    // Reset before contents are considered, so a section that stores nothing keeps index 0, the
    // null block.
    header->sh_offset = 0;
    // NOBITS and empty sections store no bytes and cost no budget.
    if (header->sh_size != 0 && header->sh_type != SHT_NOBITS) {
        std::vector<unsigned char> bytes;
        if (!readContents(fileOffset, header->sh_size, bytes)) {
            return fail(kUnableToRead);
        }
        // Packing happens before the block is built, so the block and sh_size both describe the
        // packed bytes.
        packDspicSection(*header, name, bytes);
        auto block = boost::make_shared<BinaryRecord>(header->sh_addr, std::move(bytes), mData.arch);
        // The size before the push is the index the block is about to take.
        header->sh_offset = static_cast<Elf32_Off>(mData.blocks.size());
        mData.blocks.push_back(block);
        mData.blockOwners[header->sh_offset] = header;
        if (header->sh_type == SHT_PROGBITS) {
            mData.progbitsRecords.push_back(block);
        }
    }
    // emplace keeps the first section of a repeated name, while sectionHeaders keeps every one in
    // index order. addSymbol relies on that order for st_shndx.
    mData.sectionsByName.emplace(name, header);
    mData.sectionHeaders.push_back(header);
    mData.sectionNames.push_back(name);
    return true;
}

// dsPIC with 16-bit addresses stores 24-bit program words in 32 bits and its
// debug information in the low byte of 16-bit units; keep what the target sees.
void ElfLoader::packDspicSection(Elf32_Shdr& header, const std::string& name,
                                 std::vector<unsigned char>& bytes) const {
    // Only dsPIC files with the long-address flag clear are packed.
    if (mData.header.e_machine != EM_DSPIC30F || mData.arch.addressWidth != 2) {
        return;
    }
    if (header.sh_type == SHT_PROGBITS) {
        keepBytes(bytes, 2, 4);
    } else if (name.compare(0, 7, ".debug_") == 0) {
        keepBytes(bytes, 1, 2);
    } else {
        return;
    }
    header.sh_size = static_cast<Elf32_Word>(bytes.size());
}

bool ElfLoader::readSymbols() {
    const auto symtab = mData.sectionsByName.find(".symtab");
    const auto strtab = mData.sectionsByName.find(".strtab");
    if (symtab == mData.sectionsByName.end() || strtab == mData.sectionsByName.end()) {
        return true;
    }
    // A table without contents (size 0 or NOBITS) has no block: no symbols.
    const ElfFileData::RecordPtr symbols = mData.blocks[symtab->second->sh_offset];
    const ElfFileData::RecordPtr names = mData.blocks[strtab->second->sh_offset];
    if (!symbols || !names) {
        return true;
    }
    // Floor division drops a trailing partial entry, and each seek lands inside the table since i
    // * 16 < length.
    const std::size_t count = symbols->getLength() / kSymbolSize;
    for (std::size_t i = 0; i < count; ++i) {
        symbols->seek(i * kSymbolSize);
        if (!addSymbol(decodeSymbol(*symbols), *names)) {
            return false;
        }
    }
    return true;
}

bool ElfLoader::addSymbol(const Elf32_Sym& symbol, BinaryRecord& names) {
    const unsigned int binding = ELF32_ST_BIND(symbol.st_info);
    // Skips undefined and reserved-index symbols (absolute, common and the like) and any that are
    // not global or weak.
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE ||
        (binding != STB_GLOBAL && binding != STB_WEAK)) {
        return true;
    }
    // An index past the section list fails the whole load rather than skipping the symbol.
    if (symbol.st_shndx >= mData.sectionHeaders.size()) {
        return fail("Symbol has no section.");
    }
    const Elf32_Shdr& section = *mData.sectionHeaders[symbol.st_shndx];
    // The 64-bit sum keeps a section ending at the top of the address space from wrapping; values
    // outside the section are dropped.
    if (symbol.st_value < section.sh_addr ||
        symbol.st_value >= std::uint64_t{section.sh_addr} + section.sh_size) {
        return true;
    }
    // A symbol in a section without contents (.bss) is kept: its address is
    // known, it just has no stored value.
    std::string name;
    if (!readName(names, symbol.st_name, name)) {
        return false;
    }
    // emplace keeps the first symbol of a repeated name.
    mData.symbols.emplace(name, boost::make_shared<Elf32_Sym>(symbol));
    return true;
}
