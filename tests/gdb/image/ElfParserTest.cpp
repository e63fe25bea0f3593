/*
 * Checks ElfParser against ELF files built in memory with ElfBuilder, plus toolchain-built
 * fixtures found under VUK_ELF_FIXTURE_DIR. Error cases patch single fields of the small ARM file
 * from armFile() and compare the exact error message, so any change to the parser's wording breaks
 * them. Machine cases check the byte order, unit width, address width and symbol prefix the parser
 * takes from e_machine and the flags. The remaining tests cover symbol filtering, constant getters
 * that read through a symbol's section, two configuration-record readers, save followed by reload,
 * and loading from a path or a stream.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "vuk/gdb/image/ByteEncoder.h"
#include "vuk/gdb/image/ElfParser.h"
#include "vuk/testing/elf/ElfBuilder.h"

namespace {

using Bytes = ElfBuilder::Bytes;

// Passes the built bytes to the std::string overload of load, the same overload that reloads saved
// output below. Loading by path goes through boost::filesystem::path instead.
bool loadFile(ElfParser& parser, std::string file) { return parser.load(file); }

// A null record maps to an empty vector, so comparisons still work when a section or symbol has no
// stored bytes.
std::vector<unsigned char> recordBytes(const ElfParser::RecordPtr& record) {
    return record ? record->getData() : std::vector<unsigned char>();
}

// An ARM file with a code section loaded into flash and a few symbols.
std::string armFile() {
    // .text at 0x100 with 4-byte alignment holds 44 33 22 11 (0x11223344 little-endian, read
    // through "value"), FE FF (-2 as a signed 16-bit value, "half") and "hi\0" ("greeting" at
    // 0x106). The section is also loaded as a segment at 0x100.
    ElfBuilder elf(EM_ARM);
    const auto text =
        elf.section(".text", SHT_PROGBITS, 0x100, {0x44, 0x33, 0x22, 0x11, 0xFE, 0xFF, 'h', 'i', 0}, 4);
    elf.sectionSegment(text, 0x100).entry(0x101);
    elf.symbol("value", 0x100, text).symbol("half", 0x104, text).symbol("greeting", 0x106, text);
    return elf.build();
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
    const char* name;
    // Each case builds its file through a function, so every run patches a fresh copy of
    // armFile().
    std::function<std::string()> file;
    const char* error;
};

// at() throws std::out_of_range if offset lies beyond the file, instead of writing out of bounds.
std::string withByte(std::size_t offset, char value) {
    std::string file = armFile();
    file.at(offset) = value;
    return file;
}

// Overwrites the low `bytes` bytes of value at offset, least significant first.
std::string patched(std::size_t offset, std::uint32_t value, std::size_t bytes) {
    std::string file = armFile();
    patchLittleEndian(file, offset, value, bytes);
    return file;
}

// Reads a 4-byte little-endian field. This matches armFile(), whose data reads back little-endian
// (44 33 22 11 as 0x11223344).
std::uint32_t fieldOf(const std::string& file, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(file.at(offset + i))) << (8 * i);
    }
    return value;
}

// A field of a section header of armFile() (sections: null, .text, .symtab, .strtab, .shstrtab).
std::string patchedSection(unsigned int section, std::size_t field, std::uint32_t value) {
    std::string file = armFile();
    const std::uint32_t table = fieldOf(file, ElfBuilder::kShOffOffset);
    patchLittleEndian(file, table + section * ElfBuilder::kSectionHeaderSize + field, value, 4);
    return file;
}

// One big section whose header is repeated many times: each copy alone is valid.
std::string repeatedSectionHeaders() {
    // Appends 100 copies of the .big header at the file's end and adds 100 to e_shnum. Every copy
    // claims the same 256 KiB of contents, and the parser is expected to reject the file even
    // though each header alone is valid.
    ElfBuilder elf(EM_ARM);
    elf.section(".big", SHT_PROGBITS, 0x1000, Bytes(256 * 1024, 0x5A));
    std::string file = elf.build();
    const std::uint32_t table = fieldOf(file, ElfBuilder::kShOffOffset);
    const std::string big =
        file.substr(table + ElfBuilder::kSectionHeaderSize, ElfBuilder::kSectionHeaderSize);
    for (int i = 0; i < 100; ++i) {
        file += big;
    }
    patchLittleEndian(file, ElfBuilder::kShNumOffset, 3 + 100, 2);
    return file;
}

// Gives a symbol a raw section index. 0x7FFF names no section of this file, which must produce
// "Symbol has no section.".
std::string symbolInSection(std::uint16_t section) {
    ElfBuilder elf(EM_ARM);
    elf.section(".text", SHT_PROGBITS, 0x100, Bytes(8));
    elf.symbol("lost", 0x100, section);
    return elf.build();
}

// In ELF32, byte 1 belongs to the magic number and offset 18 is e_machine, after the 16
// identification bytes and the 2-byte e_type. The unknown machine is printed in decimal, so 0x1234
// shows as 4660. Problems with the section table or its name section are reported as "Unable to
// read string table header.", while program headers, segment contents, section sizes and counts
// fail with "Unable to read file.".
const ErrorCase kErrorCases[] = {
    {"TenBytes", [] { return armFile().substr(0, 10); }, "Unable to read file header."},
    {"NotElf", [] { return withByte(1, 'X'); }, "Not an ELF file."},
    {"SixtyFourBit", [] { return withByte(EI_CLASS, ELFCLASS64); }, "Only 32-bit ELF supported."},
    {"ByteOrder", [] { return withByte(EI_DATA, 3); }, "Invalid endianess."},
    {"Version", [] { return withByte(EI_VERSION, 2); }, "Version not supported."},
    {"Machine", [] { return patched(18, 3, 2); }, "Unknown machine type (3)."},
    {"MachineDecimal", [] { return patched(18, 0x1234, 2); }, "Unknown machine type (4660)."},
    {"NamesIndexOutOfRange", [] { return patched(ElfBuilder::kShStrNdxOffset, 9, 2); },
     "Unable to read string table header."},
    {"NamesNotAStringTable", [] { return patched(ElfBuilder::kShStrNdxOffset, 1, 2); },
     "Unable to read string table header."},
    {"SectionEntryTooSmall", [] { return patched(ElfBuilder::kShEntSizeOffset, 20, 2); },
     "Unable to read string table header."},
    {"SectionTableBeyondFile", [] { return patched(ElfBuilder::kShOffOffset, 0xFFFFFFF0, 4); },
     "Unable to read string table header."},
    {"ProgramEntryTooSmall", [] { return patched(ElfBuilder::kPhEntSizeOffset, 16, 2); },
     "Unable to read file."},
    {"ProgramTableBeyondFile", [] { return patched(ElfBuilder::kPhOffOffset, 0xFFFFFFF0, 4); },
     "Unable to read file."},
    {"SegmentBeyondFile", [] { return patched(ElfBuilder::kFileHeaderSize + 4, 0xFFFFFFF0, 4); },
     "Unable to read file."},
    {"TruncatedSegment", [] { return armFile().substr(0, 88); }, "Unable to read file."},
    {"SectionSizeInGigabytes", [] { return patchedSection(1, 20, 0xC0000000); }, "Unable to read file."},
    {"NamesBeyondFile", [] { return patchedSection(4, 16, 0x7FFFFFFF); }, "Unable to read file."},
    {"SectionCountBeyondFile", [] { return patched(ElfBuilder::kShNumOffset, 6, 2); },
     "Unable to read file."},
    {"RepeatedSectionHeaders", repeatedSectionHeaders, "Unable to read file."},
    {"SymbolSectionOutOfRange", [] { return symbolInSection(0x7FFF); }, "Symbol has no section."},
};

class ElfParserErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Both the result and the exact text of getLastError are checked.
TEST_P(ElfParserErrorTest, FailsWithItsMessage) {
    ElfParser parser;
    EXPECT_FALSE(loadFile(parser, GetParam().file()));
    EXPECT_EQ(GetParam().error, parser.getLastError());
}

INSTANTIATE_TEST_SUITE_P(Files, ElfParserErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// A path that cannot be opened gives the same generic message as unreadable contents.
TEST(ElfParserTest, MissingFile) {
    ElfParser parser;
    EXPECT_FALSE(parser.load(boost::filesystem::path("/nonexistent/app.elf")));
    EXPECT_EQ("Unable to read file.", parser.getLastError());
}

// ---------------------------------------------------------------- machines

struct MachineCase {
    const char* name;
    std::uint16_t machine;
    std::uint32_t flags;
    bool littleEndian;
    unsigned int lauWidth;
    unsigned int addressWidth;
    // Written in front of the symbol's name in the file. The lookup below asks only for "word", so
    // the parser must account for the machine's prefix itself.
    const char* prefix;
};

class ElfParserMachineTest : public ::testing::TestWithParam<MachineCase> {};

// The 2-byte read at 0x40 gives 0x3412 on little-endian targets and 0x1234 on big-endian ones,
// including the TI C2000 with its 2-byte units. The flag bit 0x80000000 turns the dsPIC's 2-byte
// addresses into 4-byte ones.
TEST_P(ElfParserMachineTest, TakesTheTargetConventions) {
    const MachineCase& c = GetParam();
    ElfBuilder elf(c.machine, c.littleEndian, c.flags);
    const auto data = elf.section(".const", SHT_PROGBITS, 0x40, {0x12, 0x34, 0x56, 0x78});
    elf.symbol(std::string(c.prefix) + "word", 0x40, data).entry(0x1234);
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, elf.build())) << parser.getLastError();
    EXPECT_EQ(c.littleEndian, parser.isLittleEndian());
    EXPECT_EQ(c.lauWidth, parser.getLauWidthInBytes());
    EXPECT_EQ(c.addressWidth, parser.getAddressWidthInBytes());
    EXPECT_EQ(0x1234u, parser.getEntryAddress());
    unsigned int word = 0;
    ASSERT_TRUE(parser.getUnsignedIntConstant("word", 2, word));
    EXPECT_EQ(c.littleEndian ? 0x3412u : 0x1234u, word);
}

INSTANTIATE_TEST_SUITE_P(Machines, ElfParserMachineTest,
                         ::testing::Values(MachineCase{"PowerPcBigEndian", EM_PPC, 0, false, 1, 4, ""},
                                           MachineCase{"Arm", EM_ARM, 0, true, 1, 4, ""},
                                           MachineCase{"TriCore", EM_TRICORE, 0, true, 1, 4, ""},
                                           MachineCase{"Avr", EM_AVR, 0, true, 1, 2, ""},
                                           MachineCase{"Dspic16", EM_DSPIC30F, 0, true, 1, 2, "_"},
                                           MachineCase{"Dspic32", EM_DSPIC30F, 0x80000000u, true, 1, 4, "_"},
                                           MachineCase{"TiC2000", EM_TI_C2000, 0, true, 2, 4, ""},
                                           MachineCase{"Machine146", 146, 0, true, 1, 4, ""},
                                           MachineCase{"Dsc56800Ex", EM_56800EX, 0, true, 1, 4, "F"}),
                         [](const ::testing::TestParamInfo<MachineCase>& info) { return info.param.name; });

TEST(ElfParserTest, Dspic16PacksProgramAndDebugSections) {
    ElfBuilder elf(EM_DSPIC30F);
    elf.section(".text", SHT_PROGBITS, 0x200, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    elf.section(".debug_info", SHT_PROGBITS + 0x10, 0, {1, 2, 3, 4, 5, 6});
    elf.section(".note", SHT_NOTE, 0, {1, 2, 3, 4});
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, elf.build())) << parser.getLastError();
    ElfParser::RecordPtr record;
    ASSERT_TRUE(parser.getSection(".text", record));
    EXPECT_EQ(Bytes({0x11, 0x22, 0x55, 0x66}), recordBytes(record));
    std::map<std::string, ElfParser::RecordPtr> debug;
    parser.getDebugSections(debug);
    ASSERT_EQ(1u, debug.size());
    EXPECT_EQ(Bytes({1, 3, 5}), recordBytes(debug[".debug_info"]));
    ASSERT_TRUE(parser.getSection(".note", record));
    EXPECT_EQ(Bytes({1, 2, 3, 4}), recordBytes(record));
}

// ---------------------------------------------------------------- symbols and constants

TEST(ElfParserTest, KeepsGlobalAndWeakSymbolsInsideTheirSection) {
    // Only global and weak symbols are kept. Local ones, absolute ones (SHN_ABS) and one whose
    // address 0x108 is the end of the 8-byte section are dropped. For the duplicate name "global",
    // the first entry wins, giving the value 1 from 0x100.
    ElfBuilder elf(EM_ARM);
    const auto data = elf.section(".data", SHT_PROGBITS, 0x100, {1, 0, 2, 0, 3, 0, 4, 0});
    const auto bss = elf.nobitsSection(".bss", 0x200, 16);
    elf.symbol("global", 0x100, data, STB_GLOBAL)
        .symbol("weak", 0x102, data, STB_WEAK)
        .symbol("local", 0x104, data, STB_LOCAL)
        .symbol("outside", 0x108, data)
        .symbol("absolute", 0x100, SHN_ABS)
        .symbol("global", 0x106, data)
        .symbol("zeroed", 0x204, bss);
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, elf.build())) << parser.getLastError();
    unsigned int value = 0;
    EXPECT_TRUE(parser.getUnsignedIntConstant("global", 2, value));
    EXPECT_EQ(1u, value) << "the first of two equal names stays";
    EXPECT_TRUE(parser.getUnsignedIntConstant("weak", 2, value));
    EXPECT_EQ(2u, value);
    EXPECT_FALSE(parser.getUnsignedIntConstant("local", 2, value));
    EXPECT_FALSE(parser.getUnsignedIntConstant("outside", 2, value));
    EXPECT_FALSE(parser.getUnsignedIntConstant("absolute", 2, value));
    // Zero-initialised data: the address is known, there is no stored value.
    unsigned int address = 0;
    ElfParser::RecordPtr record;
    ASSERT_TRUE(parser.getSymbolData("zeroed", address, record));
    EXPECT_EQ(0x204u, address);
    EXPECT_FALSE(record);
    EXPECT_FALSE(parser.getUnsignedIntConstant("zeroed", 4, value));
}

// A 3-byte integer size is refused. "greeting" at 0x106 has only 3 bytes before the section's end,
// so a 4-byte read fails. getCharArrayConstant appends to the vector (the 'x' remains), whereas
// getAddressArrayConstant replaces its contents (the 9 is gone). Looking up a string by address
// 0x107 starts inside "hi", and 0x200 lies in no section.
TEST(ElfParserTest, ConstantGetters) {
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, armFile())) << parser.getLastError();
    unsigned int u = 0;
    int i = 0;
    double d = 0;
    EXPECT_TRUE(parser.getUnsignedIntConstant("value", 4, u));
    EXPECT_EQ(0x11223344u, u);
    EXPECT_FALSE(parser.getUnsignedIntConstant("value", 3, u));
    EXPECT_FALSE(parser.getUnsignedIntConstant("missing", 4, u));
    EXPECT_TRUE(parser.getSignedIntConstant("half", 2, i));
    EXPECT_EQ(-2, i);
    EXPECT_TRUE(parser.getSignedIntConstant("value", 4, i));
    EXPECT_EQ(0x11223344, i);
    EXPECT_FALSE(parser.getFloatConstant("value", 8, d));
    // Fewer bytes stored at the symbol than asked for.
    EXPECT_FALSE(parser.getUnsignedIntConstant("greeting", 4, u));

    std::vector<unsigned char> chars{'x'};
    EXPECT_TRUE(parser.getCharArrayConstant("greeting", 2, chars));
    EXPECT_EQ(Bytes({'x', 'h', 'i'}), chars);
    std::string text;
    EXPECT_TRUE(parser.getStringConstant("greeting", text));
    EXPECT_EQ("hi", text);
    EXPECT_TRUE(parser.getStringConstant(0x107u, text));
    EXPECT_EQ("i", text);
    EXPECT_FALSE(parser.getStringConstant(0x200u, text));
    std::vector<unsigned int> addresses{9};
    EXPECT_TRUE(parser.getAddressArrayConstant("value", 1, addresses));
    EXPECT_EQ(std::vector<unsigned int>{0x11223344u}, addresses);
}

// The AVR has 2-byte addresses, so the table 34 12 78 56 splits into 0x1234 and 0x5678. The bytes
// 00 00 80 3F read as the single-precision value 1.0.
TEST(ElfParserTest, FloatAndAddressArraysOnAnAvr) {
    ElfBuilder elf(EM_AVR);
    const auto data =
        elf.section(".data", SHT_PROGBITS, 0x60, {0x00, 0x00, 0x80, 0x3F, 0x34, 0x12, 0x78, 0x56});
    elf.symbol("one", 0x60, data).symbol("table", 0x64, data);
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, elf.build())) << parser.getLastError();
    double one = 0;
    EXPECT_TRUE(parser.getFloatConstant("one", 4, one));
    EXPECT_EQ(1.0, one);
    std::vector<unsigned int> table;
    EXPECT_TRUE(parser.getAddressArrayConstant("table", 2, table));
    EXPECT_EQ(std::vector<unsigned int>({0x1234, 0x5678}), table);
}

// With 2-byte units, address 0x8001 is byte offset 2, so the string starts at "B". A count of 3
// for the char array means three units, one character each.
TEST(ElfParserTest, WordAddressedStringsOnTiC2000) {
    ElfBuilder elf(EM_TI_C2000);
    const auto data = elf.section(".econst", SHT_PROGBITS, 0x8000, {'A', 0, 'B', 0, 'C', 0, 0, 0});
    elf.symbol("name", 0x8000, data);
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, elf.build())) << parser.getLastError();
    std::string text;
    EXPECT_TRUE(parser.getStringConstant("name", text));
    EXPECT_EQ("ABC", text);
    EXPECT_TRUE(parser.getStringConstant(0x8001u, text));
    EXPECT_EQ("BC", text);
    std::vector<unsigned char> chars;
    EXPECT_TRUE(parser.getCharArrayConstant("name", 3, chars));
    EXPECT_EQ(Bytes({'A', 'B', 'C'}), chars);
}

// A symbol table with no entries, or one stored as NOBITS, still loads and simply yields no
// symbols.
TEST(ElfParserTest, EmptyOrUnstoredSymbolTablesMeanNoSymbols) {
    for (const bool nobits : {false, true}) {
        ElfBuilder elf(EM_ARM);
        elf.section(".text", SHT_PROGBITS, 0x100, Bytes(4));
        if (nobits) {
            elf.nobitsSection(".symtab", 0, 64);
        } else {
            elf.section(".symtab", SHT_SYMTAB, 0, {});
        }
        elf.section(".strtab", SHT_STRTAB, 0, {0, 'a', 0});
        ElfParser parser;
        ASSERT_TRUE(loadFile(parser, elf.build())) << parser.getLastError();
        unsigned int address = 0;
        ElfParser::RecordPtr record;
        EXPECT_FALSE(parser.getSymbolData("a", address, record));
    }
}

TEST(ElfParserTest, SectionNameOutsideTheNameTableIsEmpty) {
    // Points the sh_name of .text 0x10000 bytes into the name table, past its end. The file still
    // loads, and that section's name reads as empty.
    std::string file = patchedSection(1, 0, 0x10000);
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, file)) << parser.getLastError();
    EXPECT_EQ("", parser.getSectionNames().at(1));
}

// ---------------------------------------------------------------- configuration records

std::string configFile(std::uint16_t machine, std::uint32_t textPointer) {
    // Five 32-bit words at 0x1000: a plain word, 1.5, the text pointer, 2.0 and -2.0. "basic"
    // starts at the first word and "access" at the second. The pointer target 0x2000 holds "cfg"
    // in .rodata.
    ElfBuilder elf(machine);
    ByteEncoder record(true);
    record.word(0xCAFE0001);
    record.word(0x3FC00000);  // 1.5
    record.word(textPointer);
    record.word(0x40000000);  // 2.0
    record.word(0xC0000000);  // -2.0
    const auto data =
        elf.section(".data", SHT_PROGBITS, 0x1000, Bytes(record.str().begin(), record.str().end()));
    elf.section(".rodata", SHT_PROGBITS, 0x2000, {'c', 'f', 'g', 0});
    elf.symbol("basic", 0x1000, data).symbol("access", 0x1004, data);
    return elf.build();
}

// The basic reader takes the word, the float and the pointer, then reads the string the pointer
// leads to in .rodata.
TEST(ElfParserTest, BasicConfigFollowsThePointerIntoAnotherSection) {
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, configFile(EM_ARM, 0x2000))) << parser.getLastError();
    ObjectFileParser::PIL_SYMBOL_CONFIG config;
    ASSERT_TRUE(parser.getSymbolBasicConfig("basic", config)) << parser.getLastError();
    EXPECT_EQ(0xCAFE0001u, config.basicWord);
    EXPECT_EQ(1.5, config.basicReal);
    EXPECT_EQ("cfg", config.text);
}

// The same parser is reused across loads, and each load replaces the previous file. A pointer of
// 0x3000 falls outside every section, and the error message names the symbol. On an AVR file,
// getSymbolBasicConfig fails with a fixed message.
TEST(ElfParserTest, BasicConfigErrors) {
    ElfParser parser;
    ObjectFileParser::PIL_SYMBOL_CONFIG config;
    ASSERT_TRUE(loadFile(parser, configFile(EM_ARM, 0x3000)));
    EXPECT_FALSE(parser.getSymbolBasicConfig("basic", config));
    EXPECT_EQ("String address out of range exception (basic).", parser.getLastError());
    EXPECT_FALSE(parser.getSymbolBasicConfig("missing", config));

    ASSERT_TRUE(loadFile(parser, configFile(EM_AVR, 0x2000)));
    EXPECT_FALSE(parser.getSymbolBasicConfig("basic", config));
    EXPECT_EQ("AVR support not yet implemented.", parser.getLastError());
}

// The second float is the pointer's bits reinterpreted, a subnormal: 0x2000 = 2^13 times 2^-149,
// which equals 2^-136. The last word is returned raw, so 0xC0000000 stays a word rather than -2.0.
TEST(ElfParserTest, AccessConfig) {
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, configFile(EM_ARM, 0x2000)));
    ObjectFileParser::PIL_SYMBOL_CONFIG config;
    ASSERT_TRUE(parser.getSymbolAccessConfig("access", config));
    EXPECT_EQ(1.5, config.accessReal1);
    EXPECT_EQ(std::ldexp(1.0, -136), config.accessReal2);  // the bits 0x00002000
    EXPECT_EQ(2.0, config.accessReal3);
    EXPECT_EQ(0xC0000000u, config.accessWord);
}

// ---------------------------------------------------------------- save

TEST(ElfParserTest, SavedFileLoadsWithTheSameSectionsAndSymbols) {
    // Big-endian PowerPC with .text at the odd address 0x1002 and 8-byte alignment, plus a NOBITS
    // .bss. The saved file must reload with the same names, bytes, byte order and entry.
    ElfBuilder elf(EM_PPC, false);
    const auto text = elf.section(".text", SHT_PROGBITS, 0x1002, {1, 2, 3, 4, 5, 6}, 8);
    elf.nobitsSection(".bss", 0x3000, 32);
    elf.symbol("start", 0x1002, text).entry(0x1002);
    ElfParser original;
    ASSERT_TRUE(loadFile(original, elf.build()));
    std::string saved;
    ASSERT_TRUE(original.save(saved)) << original.getLastError();

    ElfParser copy;
    ASSERT_TRUE(copy.load(saved)) << copy.getLastError();
    EXPECT_EQ(original.getSectionNames(), copy.getSectionNames());
    for (const std::string& name : original.getSectionNames()) {
        ElfParser::RecordPtr before;
        ElfParser::RecordPtr after;
        ASSERT_TRUE(original.getSection(name, before));
        ASSERT_TRUE(copy.getSection(name, after));
        EXPECT_EQ(recordBytes(before), recordBytes(after)) << name;
    }
    unsigned int value = 0;
    ASSERT_TRUE(copy.getUnsignedIntConstant("start", 4, value));
    EXPECT_EQ(0x01020304u, value);
    EXPECT_FALSE(copy.isLittleEndian());
    EXPECT_EQ(0x1002u, copy.getEntryAddress());
    // The contents of .text sit at a file offset congruent to its address modulo its alignment.
    BinaryRecord file(0, std::vector<unsigned char>(saved.begin(), saved.end()), {false, 1, 4});
    // In the ELF32 header, e_shoff sits at offset 32. Section headers are 40 bytes each, and
    // sh_offset sits 16 bytes into a header, so this reads the file offset of section 1, .text.
    // That offset mod 8 must be 0x1002 mod 8 = 2.
    ASSERT_TRUE(file.seek(32));
    const unsigned int sectionTable = file.readLong();
    ASSERT_TRUE(file.seek(sectionTable + 40 + 16));
    EXPECT_EQ(0x1002u % 8, file.readLong() % 8);
}

TEST(ElfParserTest, SaveNeedsAStringTable) {
    // A file holding only .text has no string table for save to find. Save then fails with this
    // exact message.
    ElfBuilder elf(EM_ARM);
    elf.section(".text", SHT_PROGBITS, 0x100, Bytes(4));
    ElfParser parser;
    ASSERT_TRUE(loadFile(parser, elf.build()));
    std::ostringstream out;
    EXPECT_FALSE(parser.save(out));
    EXPECT_EQ("Unable to locate string table.", parser.getLastError());
}

TEST(ElfParserTest, LoadsFromAStream) {
    std::istringstream in(armFile());
    ElfParser parser;
    ASSERT_TRUE(parser.load(in)) << parser.getLastError();
    // The stream overload yields the same single load segment at 0x100 that armFile() defines.
    std::vector<ElfParser::RecordPtr> segments;
    parser.getLoadSegments(segments);
    ASSERT_EQ(1u, segments.size());
    EXPECT_EQ(0x100u, segments[0]->getStartAddress());
}

TEST(ElfParserTest, NothingLoadedAnswersEmpty) {
    ElfParser parser;
    // Prefilled with a null entry to show that getLoadSegments clears the vector rather than
    // appending to it.
    std::vector<ElfParser::RecordPtr> segments{ElfParser::RecordPtr()};
    parser.getLoadSegments(segments);
    EXPECT_TRUE(segments.empty());
    EXPECT_TRUE(parser.getSectionNames().empty());
    std::string text;
    EXPECT_FALSE(parser.getStringConstant("x", text));
}

// ---------------------------------------------------------------- real toolchain output

boost::filesystem::path fixture(const char* name) {
    // VUK_ELF_FIXTURE_DIR is a preprocessor macro naming the directory that holds the prebuilt ELF
    // files.
    return boost::filesystem::path(VUK_ELF_FIXTURE_DIR) / name;
}

// Reduces each load segment to its (start address, length) pair so whole layouts can be compared.
std::vector<std::pair<unsigned int, std::size_t>> segmentsOf(const ElfParser& parser) {
    std::vector<ElfParser::RecordPtr> segments;
    parser.getLoadSegments(segments);
    std::vector<std::pair<unsigned int, std::size_t>> result;
    for (const auto& s : segments) {
        result.emplace_back(s->getStartAddress(), s->getLength());
    }
    return result;
}

TEST(ElfParserFixtureTest, ArmExecutable) {
    ElfParser parser;
    ASSERT_TRUE(parser.load(fixture("app.elf"))) << parser.getLastError();
    // Code in flash; data loaded in flash behind the code (run in RAM); a function loaded into RAM.
    const auto segments = segmentsOf(parser);
    // The second segment must begin exactly where the first ends. The third must fall in the
    // 0x2000xxxx range. The second entry of kVectors must equal the ELF entry address.
    ASSERT_EQ(3u, segments.size());
    EXPECT_EQ(0x08000000u, segments[0].first);
    EXPECT_EQ(0x08000000u + segments[0].second, segments[1].first);
    EXPECT_EQ(0x20000000u, segments[2].first & 0xFFFF0000u);
    unsigned int value = 0;
    ASSERT_TRUE(parser.getUnsignedIntConstant("kMagic", 4, value));
    EXPECT_EQ(0x12345678u, value);
    ASSERT_TRUE(parser.getUnsignedIntConstant("counter", 4, value));
    EXPECT_EQ(7u, value);
    std::string banner;
    ASSERT_TRUE(parser.getStringConstant("kBanner", banner));
    EXPECT_EQ("vuk", banner);
    std::vector<unsigned int> vectors;
    ASSERT_TRUE(parser.getAddressArrayConstant("kVectors", 2, vectors));
    EXPECT_EQ(0x20004000u, vectors[0]);
    EXPECT_EQ(parser.getEntryAddress(), vectors[1]);
    unsigned int address = 0;
    ElfParser::RecordPtr record;
    EXPECT_TRUE(parser.getSymbolData("weakHook", address, record));
    EXPECT_TRUE(parser.getSymbolData("scratch", address, record));
    EXPECT_FALSE(parser.getSymbolData("hidden", address, record));
}

// The fixture contains a load segment of size zero. It is left out, so only the 0x08000000 segment
// remains.
TEST(ElfParserFixtureTest, ZeroSizeLoadSegmentIsSkipped) {
    ElfParser parser;
    ASSERT_TRUE(parser.load(fixture("zero-load.elf"))) << parser.getLastError();
    const auto segments = segmentsOf(parser);
    ASSERT_EQ(1u, segments.size());
    EXPECT_EQ(0x08000000u, segments[0].first);
}

// Without section headers, the segments still match those of app.elf, but there are no section
// names and no symbols, so "kMagic" cannot be found.
TEST(ElfParserFixtureTest, NoSectionHeaders) {
    ElfParser withSections;
    ElfParser parser;
    ASSERT_TRUE(withSections.load(fixture("app.elf")));
    ASSERT_TRUE(parser.load(fixture("no-sections.elf"))) << parser.getLastError();
    EXPECT_EQ(segmentsOf(withSections), segmentsOf(parser));
    EXPECT_TRUE(parser.getSectionNames().empty());
    unsigned int value = 0;
    EXPECT_FALSE(parser.getUnsignedIntConstant("kMagic", 4, value));
}

// Round-trips a real toolchain file through save and load. Section names and a string constant
// must survive the trip.
TEST(ElfParserFixtureTest, SavedArmExecutableRoundTrips) {
    ElfParser original;
    ASSERT_TRUE(original.load(fixture("app.elf")));
    std::string saved;
    ASSERT_TRUE(original.save(saved)) << original.getLastError();
    ElfParser copy;
    ASSERT_TRUE(copy.load(saved)) << copy.getLastError();
    EXPECT_EQ(original.getSectionNames(), copy.getSectionNames());
    std::string banner;
    ASSERT_TRUE(copy.getStringConstant("kBanner", banner));
    EXPECT_EQ("vuk", banner);
}

}  // namespace
