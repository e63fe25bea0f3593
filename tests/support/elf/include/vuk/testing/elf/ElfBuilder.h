#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Generates 32-bit ELF files for tests and benchmarks: load segments, sections
// and symbols as asked, laid out the way a linker would lay them out.
class ElfBuilder {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Offsets of fields in the file header, for tests that corrupt a file.
    static constexpr std::size_t kPhOffOffset = 28;
    static constexpr std::size_t kShOffOffset = 32;
    static constexpr std::size_t kPhEntSizeOffset = 42;
    static constexpr std::size_t kShEntSizeOffset = 46;
    static constexpr std::size_t kShNumOffset = 48;
    static constexpr std::size_t kShStrNdxOffset = 50;
    static constexpr std::size_t kFileHeaderSize = 52;
    static constexpr std::size_t kProgramHeaderSize = 32;
    static constexpr std::size_t kSectionHeaderSize = 40;

    explicit ElfBuilder(std::uint16_t machine, bool littleEndian = true, std::uint32_t flags = 0);

    ElfBuilder& entry(std::uint32_t address);
    // A load segment with contents of its own.
    ElfBuilder& segment(std::uint32_t loadAddress, Bytes contents);
    // A load segment without file contents (zero-initialised data).
    ElfBuilder& emptySegment(std::uint32_t loadAddress, std::uint32_t memorySize);
    // A load segment made of the file bytes of a section, loaded at `loadAddress`.
    ElfBuilder& sectionSegment(std::uint16_t section, std::uint32_t loadAddress);
    // Returns the section index that symbols refer to.
    std::uint16_t section(const std::string& name, std::uint32_t type, std::uint32_t address, Bytes contents,
                          std::uint32_t align = 1);
    std::uint16_t nobitsSection(const std::string& name, std::uint32_t address, std::uint32_t size);
    ElfBuilder& symbol(const std::string& name, std::uint32_t value, std::uint16_t section,
                       std::uint8_t binding = 1, std::uint8_t type = 1);

    std::string build() const;

private:
    struct Section {
        std::string name;
        std::uint32_t type;
        std::uint32_t address;
        Bytes contents;
        std::uint32_t size;
        std::uint32_t align;
        std::uint32_t link;
    };
    struct Segment {
        std::uint32_t loadAddress;
        Bytes contents;
        std::uint32_t memorySize;
        int section;  // -1: own contents
    };

    std::vector<Section> allSections() const;
    Bytes symbolTable(Bytes& names) const;

    std::uint16_t mMachine;
    bool mLittleEndian;
    std::uint32_t mFlags;
    std::uint32_t mEntry = 0;
    std::vector<Segment> mSegments;
    std::vector<Section> mSections;
    struct Symbol {
        std::string name;
        std::uint32_t value;
        std::uint16_t section;
        std::uint8_t info;
    };
    std::vector<Symbol> mSymbols;
};

// Overwrites a little-endian value of `bytes` bytes in a built file.
void patchLittleEndian(std::string& file, std::size_t offset, std::uint32_t value, std::size_t bytes);
