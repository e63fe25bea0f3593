/*
 * Tests FirmwareImage on ELF files that ElfBuilder builds in memory and ElfParser loads. It covers
 * memory maps, the consolidation of touching blocks, chunking and erase ranges. A GDB memory-map
 * document is applied with applyMemoryMap: it turns flash regions into sectors, sorts the image's
 * blocks into flash and RAM, and its errors come back through getLastError. The helpers build an
 * image of counting bytes, flatten its sectors into (start, end) pairs and compose map XML. Tables
 * check the sectors made, the exact rejection text and the erase ranges. The TI C2000 cases check
 * units of two bytes, where addresses count units rather than bytes.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <sstream>

#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/testing/elf/ElfBuilder.h"

namespace {

using Bytes = ElfBuilder::Bytes;
using Sector = std::pair<unsigned int, unsigned int>;
using Range = FirmwareImage::AddressRange;

// An image of the given load segments (address, byte count), bytes counting up.
FirmwareImage imageOf(const std::vector<std::pair<unsigned int, std::size_t>>& segments,
                      std::uint16_t machine = EM_ARM, bool littleEndian = true) {
    // Each segment holds the bytes 0, 1, 2, … from its own start. This lets a test identify a byte
    // by its value: in a 40-byte segment, the byte at offset 32 reads 32.
    ElfBuilder elf(machine, littleEndian);
    for (const auto& segment : segments) {
        Bytes bytes(segment.second);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The cast wraps at 256, so offset 300 would hold 44.
            bytes[i] = static_cast<std::uint8_t>(i);
        }
        elf.segment(segment.first, bytes);
    }
    // A fixed entry point, which PrintsTheMap expects back as "Start-Address: 0x1234".
    elf.entry(0x1234);
    std::string file = elf.build();
    ElfParser parser;
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
    // void. A failed load is reported and the image is still built.
    EXPECT_TRUE(parser.load(file)) << parser.getLastError();
    return FirmwareImage(parser);
}

// Sector ends are inclusive: a 0x4000 block at 0x10000 appears as (0x10000, 0x13FFF). The loop
// also checks that every sector made from a map has an empty name.
std::vector<Sector> sectorsOf(const FirmwareImage& image) {
    std::vector<Sector> sectors;
    for (const auto& sector : image.getSectors()) {
        EXPECT_TRUE(sector->name.empty());
        sectors.emplace_back(sector->start, sector->end);
    }
    return sectors;
}

// Wraps region elements in a memory-map root, preceded by the XML declaration and the GDB
// memory-map DOCTYPE.
std::string flashMap(const std::string& regions) {
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
           "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
           "<memory-map>" +
           regions + "</memory-map>";
}

// An empty blockSize leaves out the blocksize property, so the region is a single sector (see the
// NoBlockSize case).
std::string flashRegion(const std::string& start, const std::string& length, const std::string& blockSize) {
    return "<memory type=\"flash\" start=\"" + start + "\" length=\"" + length + "\">" +
           (blockSize.empty() ? "" : "<property name=\"blocksize\">" + blockSize + "</property>") +
           "</memory>";
}

// ---------------------------------------------------------------- memory maps

struct SectorCase {
    // Used as the suffix of the generated test name.
    const char* name;
    std::string xml;
    // Expected inclusive (start, end) pairs, in the order getSectors returns them.
    std::vector<Sector> sectors;
};

// A 0x20000-byte region with 0x4000 blocks gives 8 sectors. The last one, k = 7, spans 0x2C000 to
// 0x2FFFF.
std::vector<Sector> eightSectors() {
    std::vector<Sector> sectors;
    for (unsigned int k = 0; k < 8; ++k) {
        sectors.emplace_back(0x10000 + k * 0x4000, 0x13FFF + k * 0x4000);
    }
    return sectors;
}

class MemoryMapSectorTest : public ::testing::TestWithParam<SectorCase> {};

TEST_P(MemoryMapSectorTest, CreatesTheFlashSectors) {
    // The image has no segments, so the sectors come from the map alone.
    FirmwareImage image = imageOf({});
    ASSERT_TRUE(image.applyMemoryMap(GetParam().xml)) << image.getLastError();
    EXPECT_EQ(GetParam().sectors, sectorsOf(image));
}

// ShorterThanABlock: a 0x1000 region with 0x4000 blocks makes no sector at all. RamAndRom: only
// flash makes sectors. DecimalOctal: 4096 = 0x1000 and 040000 = 0x4000, and the last blocksize,
// 0x2000, wins, so there are two sectors. AddressOrder: sectors come out sorted, and the repeated
// region at 0x3000 gives one sector. The last case starts with a UTF-8 byte order mark and has no
// XML declaration; its final sector ends exactly at 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Maps, MemoryMapSectorTest,
    ::testing::Values(
        SectorCase{"EightSectors", flashMap(flashRegion("0x10000", "0x20000", "0x4000")), eightSectors()},
        SectorCase{"ShorterThanABlock", flashMap(flashRegion("0x10000", "0x1000", "0x4000")), {}},
        SectorCase{"NoBlockSize", flashMap(flashRegion("0x10000", "0x1000", "")), {{0x10000, 0x10FFF}}},
        SectorCase{"RamAndRom",
                   flashMap("<memory type=\"ram\" start=\"0\" length=\"0x1000\"/>"
                            "<memory type=\"rom\" start=\"0x1000\" length=\"0x1000\"/>"),
                   {}},
        SectorCase{"DecimalOctalAndLastBlockSize",
                   flashMap("<memory type=\"flash\" start=\"4096\" length=\"040000\">"
                            "<property name=\"blocksize\">0x100</property>"
                            "<property name=\"other\">1</property>"
                            "<property name=\"blocksize\">0x2000</property></memory>"),
                   {{0x1000, 0x2FFF}, {0x3000, 0x4FFF}}},
        SectorCase{"AddressOrderWithoutRepeats",
                   flashMap(flashRegion("0x3000", "0x1000", "") + flashRegion("0x1000", "0x2000", "0x1000") +
                            flashRegion("0x3000", "0x1000", "")),
                   {{0x1000, 0x1FFF}, {0x2000, 0x2FFF}, {0x3000, 0x3FFF}}},
        SectorCase{
            "ByteOrderMarkAndEndOfAddressSpace",
            "\xEF\xBB\xBF<memory-map>" + flashRegion("0xFFFFF000", "0x1000", "0x800") + "</memory-map>",
            {{0xFFFFF000, 0xFFFFF7FF}, {0xFFFFF800, 0xFFFFFFFF}}}),
    [](const ::testing::TestParamInfo<SectorCase>& info) { return info.param.name; });

struct MapErrorCase {
    const char* name;
    std::string xml;
    // The exact getLastError text. Parser exceptions arrive prefixed with "Exception caught: ".
    std::string error;
};

class MemoryMapErrorTest : public ::testing::TestWithParam<MapErrorCase> {};

TEST_P(MemoryMapErrorTest, IsRejected) {
    FirmwareImage image = imageOf({{0x100, 4}});
    // Each map must be refused and must leave its own message as the last error.
    EXPECT_FALSE(image.applyMemoryMap(GetParam().xml));
    EXPECT_EQ(GetParam().error, image.getLastError());
}

// NotANumber, Negative and BeyondSixtyFourBits reach the number parser. StartAbove32Bits fails on
// the start alone. PastTheAddressSpace: 0xFFFFF000 + 0x2000 = 0x100001000 is past 2^32.
// BillionsOfSectors: 0xFFFFFFFF bytes with 1-byte blocks would mean over four billion sectors, so
// the sector cap refuses it.
INSTANTIATE_TEST_SUITE_P(
    Maps, MemoryMapErrorTest,
    ::testing::Values(
        MapErrorCase{"NotXml", "this is not xml", "Exception caught: expected <"},
        MapErrorCase{"Unterminated", "<memory-map><memory", "Exception caught: expected >"},
        MapErrorCase{"NoMemoryMap", "<other><memory-map/></other>", "No memory-map found"},
        MapErrorCase{"NoType", flashMap("<memory start=\"0\" length=\"1\"/>"), "Memory type undefined"},
        MapErrorCase{"NoStart", flashMap("<memory type=\"flash\" length=\"1\"/>"), "Memory start undefined"},
        MapErrorCase{"NoLength", flashMap("<memory type=\"flash\" start=\"0\"/>"), "Memory length undefined"},
        MapErrorCase{"NotANumber", flashMap(flashRegion("0x10zz", "0x1000", "")),
                     "Exception caught: Invalid number: 0x10zz"},
        MapErrorCase{"Negative", flashMap(flashRegion("0", "0x1000", "-1")),
                     "Exception caught: Invalid number: -1"},
        MapErrorCase{"BeyondSixtyFourBits", flashMap(flashRegion("0", "0x1000", "0x10000000000000000")),
                     "Exception caught: Number out of range: 0x10000000000000000"},
        MapErrorCase{"ZeroBlockSize", flashMap(flashRegion("0", "0x1000", "0")), "Memory blocksize invalid"},
        MapErrorCase{"StartAbove32Bits", flashMap(flashRegion("0x100000000", "0x1000", "")),
                     "Memory region out of range"},
        MapErrorCase{"PastTheAddressSpace", flashMap(flashRegion("0xFFFFF000", "0x2000", "0x1000")),
                     "Memory region out of range"},
        MapErrorCase{"BillionsOfSectors", flashMap(flashRegion("0", "0xFFFFFFFF", "1")),
                     "Too many memory sectors"}),
    [](const ::testing::TestParamInfo<MapErrorCase>& info) { return info.param.name; });

// Outside the table: its 600 KB would be built and copied by every test
// process at start, whatever case it runs.
TEST(MemoryMapTest, DeeplyNestedMapIsRejected) {
    // 200000 unclosed "<a>" tags make 600000 bytes. The expected message is the size error, not a
    // parse error.
    std::string xml;
    for (int i = 0; i < 200000; ++i) {
        xml += "<a>";
    }
    FirmwareImage image = imageOf({{0x100, 4}});
    EXPECT_FALSE(image.applyMemoryMap(xml));
    EXPECT_EQ("Memory map too large", image.getLastError());
}

TEST(MemoryMapTest, BlocksSplitIntoFlashAndRam) {
    // 0x10000 + 16 = 0x10010, so the first two segments touch and form one 24-byte flash block.
    // The 4 bytes at 0x20000000 fall in the RAM region.
    FirmwareImage image = imageOf({{0x10000, 16}, {0x10010, 8}, {0x20000000, 4}});
    // Before any map is applied, the image reports RAM data but no data-flash data.
    ASSERT_TRUE(image.hasRamData());
    ASSERT_FALSE(image.hasDataFlashData());
    ASSERT_TRUE(
        image.applyMemoryMap(flashMap(flashRegion("0x10000", "0x20000", "0x4000") +
                                      "<memory type=\"ram\" start=\"0x20000000\" length=\"0x1000\"/>")));
    // After the map, the two touching segments appear as a single flash block keyed by its start.
    ASSERT_EQ(1u, image.getFlashBlocks().size());
    EXPECT_EQ(24u, image.getFlashBlocks().at(0x10000).size());
    ASSERT_EQ(1u, image.getRamBlocks().size());
    EXPECT_EQ(4u, image.getRamBlocks().at(0x20000000).size());
}

TEST(MemoryMapTest, RamRegionsAreNotCheckedAsFlash) {
    // Only flash regions turn into sectors, so only they must fit 32-bit addresses.
    FirmwareImage image = imageOf({{0x100, 4}});
    // This RAM region runs from 0x80000000 for 0x100000000 bytes, far past 32 bits, and is still
    // accepted.
    EXPECT_TRUE(
        image.applyMemoryMap(flashMap("<memory type=\"ram\" start=\"0x80000000\" length=\"0x100000000\"/>")))
        << image.getLastError();
    EXPECT_TRUE(image.getSectors().empty());
}

// ---------------------------------------------------------------- consolidation

TEST(FirmwareImageTest, ConsolidatesTouchingBlocks) {
    FirmwareImage image = imageOf({});
    // 0x100 + 16 = 0x110, so the first two blocks merge into 24 bytes, and byte 16 comes from the
    // second block (value 2). The block at 0x200 stays separate, leaving two entries.
    FirmwareImage::ImageMap map{{0x100, Bytes(16, 1)}, {0x110, Bytes(8, 2)}, {0x200, Bytes(4, 3)}};
    ASSERT_TRUE(image.consolidate(map));
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ(24u, map.at(0x100).size());
    EXPECT_EQ(2, map.at(0x100)[16]);
}

TEST(FirmwareImageTest, OverlappingBlocksFail) {
    FirmwareImage image = imageOf({});
    // The first block ends at 0x110, past the 0x10C start of the second, so 4 bytes overlap.
    FirmwareImage::ImageMap map{{0x100, Bytes(16)}, {0x10C, Bytes(8)}};
    EXPECT_FALSE(image.consolidate(map));
    EXPECT_EQ("Data overlap.", image.getLastError());
}

TEST(FirmwareImageTest, WordAddressedBlocksEndingInHalfAUnitAreNotJoined) {
    // On TI C2000 an address counts 2-byte units, so a block of n bytes covers (n + 1) / 2
    // addresses.
    FirmwareImage image = imageOf({}, EM_TI_C2000);
    // 3 bytes at 0x100 cover the units 0x100 and (half of) 0x101.
    FirmwareImage::ImageMap joined{{0x100, Bytes(4)}, {0x102, Bytes(2)}};
    // "joined" has 4 bytes at 0x100, ending exactly at unit 0x102, so the blocks merge. "odd" ends
    // halfway through 0x101: the blocks touch by address but are kept apart. "overlapping" starts
    // at 0x101, the unit already half covered, so it fails.
    FirmwareImage::ImageMap odd{{0x100, Bytes(3)}, {0x102, Bytes(2)}};
    FirmwareImage::ImageMap overlapping{{0x100, Bytes(3)}, {0x101, Bytes(2)}};
    ASSERT_TRUE(image.consolidate(joined));
    EXPECT_EQ(1u, joined.size());
    ASSERT_TRUE(image.consolidate(odd));
    EXPECT_EQ(2u, odd.size());
    EXPECT_FALSE(image.consolidate(overlapping));
}

TEST(FirmwareImageTest, SegmentsAtOneAddressAreAnOverlap) {
    // Two segments start at 0x100. Every step that consolidates the blocks fails with an overlap:
    // RAM chunking, applying a map and flash programming.
    FirmwareImage image = imageOf({{0x100, 8}, {0x100, 4}});
    FirmwareImage::ImageMap chunks;
    EXPECT_FALSE(image.getBinaryDataForRamProgramming(32, chunks));
    EXPECT_EQ("Data overlap.", image.getLastError());
    EXPECT_FALSE(image.applyMemoryMap(flashMap(flashRegion("0", "0x1000", "0x100"))));
    EXPECT_EQ("Data overlap.", image.getLastError());
    std::vector<Range> ranges;
    EXPECT_FALSE(image.getBinaryDataForFlashProgramming(32, chunks, ranges));
}

TEST(FirmwareImageTest, SegmentPastTheAddressSpaceIsRefused) {
    // 0xFFFFFFF0 + 32 = 0x100000010, which passes the end of the 32-bit address space.
    FirmwareImage image = imageOf({{0xFFFFFFF0, 32}});
    FirmwareImage::ImageMap chunks;
    EXPECT_FALSE(image.getBinaryDataForRamProgramming(32, chunks));
    EXPECT_EQ("Data exceeds address space.", image.getLastError());
}

// ---------------------------------------------------------------- chunks and erase ranges

TEST(FirmwareImageTest, RamChunks) {
    FirmwareImage image = imageOf({{0x1000, 40}});
    // The output map is refilled: the entry at 0x5 is gone afterwards, as the count of two shows.
    FirmwareImage::ImageMap chunks{{0x5, Bytes(1)}};
    ASSERT_TRUE(image.getBinaryDataForRamProgramming(32, chunks));
    ASSERT_EQ(2u, chunks.size());
    // 40 bytes cut into 32-byte chunks: 32 bytes at 0x1000 and the remaining 8 at 0x1020.
    EXPECT_EQ(32u, chunks.at(0x1000).size());
    EXPECT_EQ(8u, chunks.at(0x1020).size());
    // The second chunk starts at segment offset 32, so its first byte is 32.
    EXPECT_EQ(32, chunks.at(0x1020)[0]);
}

TEST(FirmwareImageTest, ChunkAddressesCountWordsOnTiC2000) {
    // 64 bytes are 32 units, and a 32-byte chunk is 16 units. The second chunk therefore starts at
    // 0x3F0000 + 0x10. The data lies within the first 0x2000-unit sector, which becomes the only
    // erase range.
    FirmwareImage image = imageOf({{0x3F0000, 64}}, EM_TI_C2000);
    ASSERT_TRUE(image.applyMemoryMap(flashMap(flashRegion("0x3F0000", "0x8000", "0x2000"))));
    FirmwareImage::ImageMap chunks;
    std::vector<Range> ranges;
    ASSERT_TRUE(image.getBinaryDataForFlashProgramming(32, chunks, ranges));
    ASSERT_EQ(2u, chunks.size());
    EXPECT_EQ(32u, chunks.at(0x3F0000).size());
    EXPECT_EQ(32u, chunks.at(0x3F0010).size());
    EXPECT_EQ(std::vector<Range>{Range(0x3F0000, 0x3F1FFF)}, ranges);
}

TEST(FirmwareImageTest, ChunkSizeMustFitTheUnits) {
    FirmwareImage image = imageOf({{0x3F0000, 64}}, EM_TI_C2000);
    FirmwareImage::ImageMap chunks;
    // 31 bytes is not a whole number of 2-byte units, so this chunk size is refused.
    EXPECT_FALSE(image.getBinaryDataForRamProgramming(31, chunks));
    EXPECT_EQ("Invalid chunk size.", image.getLastError());
    // A chunk size of zero is refused as well.
    EXPECT_FALSE(image.getBinaryDataForRamProgramming(0, chunks));
}

struct EraseCase {
    const char* name;
    // (address, byte count) of each load segment, as imageOf takes them.
    std::vector<std::pair<unsigned int, std::size_t>> segments;
    std::uint16_t machine;
    // Region elements, wrapped by flashMap in the test.
    std::string regions;
    // Expected inclusive ranges after adjacent sectors are merged.
    std::vector<Range> ranges;
};

class EraseRangeTest : public ::testing::TestWithParam<EraseCase> {};

TEST_P(EraseRangeTest, ErasesTheTouchedSectors) {
    FirmwareImage image = imageOf(GetParam().segments, GetParam().machine);
    ASSERT_TRUE(image.applyMemoryMap(flashMap(GetParam().regions))) << image.getLastError();
    std::vector<Range> ranges;
    // Derives the ranges from sectors that hold image data.
    image.getEraseAddressRanges(ranges);
    EXPECT_EQ(GetParam().ranges, ranges);
}

// SectorsTwoAndThree: 0x8800 to 0x8FFF covers two 0x400 sectors that form one range. TwoRuns: data
// sits in sectors 0 and 3 only, giving two ranges. OneByte: even a single byte erases its whole
// sector. OddBlock: 3 bytes at unit 0xFFF reach into unit 0x1000, so two sectors are erased.
// GapBetweenRegions: sectors of separate regions never join. OutsideAllSectors: RAM data erases
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Images, EraseRangeTest,
    ::testing::Values(
        EraseCase{"SectorsTwoAndThree",
                  {{0x8800, 0x800}},
                  EM_ARM,
                  flashRegion("0x8000", "0x4000", "0x400"),
                  {Range(0x8800, 0x8FFF)}},
        EraseCase{"TwoRuns",
                  {{0x8000, 4}, {0x8C00, 4}},
                  EM_ARM,
                  flashRegion("0x8000", "0x1000", "0x400"),
                  {Range(0x8000, 0x83FF), Range(0x8C00, 0x8FFF)}},
        EraseCase{"OneByteOnWordAddresses",
                  {{0, 1}},
                  EM_TI_C2000,
                  flashRegion("0", "0x10000", "0x1000"),
                  {Range(0, 0xFFF)}},
        EraseCase{"OddBlockReachingTheNextSector",
                  {{0xFFF, 3}},
                  EM_TI_C2000,
                  flashRegion("0", "0x4000", "0x1000"),
                  {Range(0, 0x1FFF)}},
        EraseCase{"GapBetweenRegions",
                  {{0x0FFC, 4}, {0x10000, 4}},
                  EM_ARM,
                  flashRegion("0", "0x1000", "0x400") + flashRegion("0x10000", "0x1000", "0x400"),
                  {Range(0xC00, 0xFFF), Range(0x10000, 0x103FF)}},
        EraseCase{"OutsideAllSectors", {{0x20000000, 16}}, EM_ARM, flashRegion("0", "0x1000", "0x400"), {}}),
    [](const ::testing::TestParamInfo<EraseCase>& info) { return info.param.name; });

// An erase request carries a 32-bit length: 4 GiB in one range would wrap to 0.
TEST(FirmwareImageTest, RefusesAnEraseRangeOfTheWholeAddressSpace) {
    // In the first layout one sector spans all 2^32 bytes. In the second, two adjacent 0x80000000
    // sectors, touched by the data at 0x8000 and at 0x80000000, would merge into that same span.
    // Both are refused with the ranges left empty.
    for (const std::string& regions : {flashRegion("0", "0x100000000", "0x100000000"),
                                       flashRegion("0", "0x80000000", "0x80000000") +
                                           flashRegion("0x80000000", "0x80000000", "0x80000000")}) {
        FirmwareImage image = imageOf({{0x8000, 64}, {0x80000000, 4}});
        ASSERT_TRUE(image.applyMemoryMap(flashMap(regions))) << image.getLastError();
        std::vector<Range> ranges;
        FirmwareImage::ImageMap chunks;
        EXPECT_FALSE(image.getBinaryDataForFlashProgramming(32, chunks, ranges)) << regions;
        EXPECT_EQ("Erase range exceeds address space.", image.getLastError());
        EXPECT_TRUE(ranges.empty());
    }
}

// The segments at 0x100 and 0x104 touch, yet without a map both stay as separate RAM blocks.
TEST(FirmwareImageTest, NoMapMeansAllRamAndNothingToErase) {
    FirmwareImage image = imageOf({{0x100, 4}, {0x104, 4}});
    std::vector<Range> ranges;
    FirmwareImage::ImageMap chunks;
    // With no map there are no sectors, so flash programming succeeds with nothing to write or
    // erase.
    ASSERT_TRUE(image.getBinaryDataForFlashProgramming(32, chunks, ranges));
    EXPECT_TRUE(ranges.empty());
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(2u, image.getRamBlocks().size());
}

TEST(FirmwareImageTest, PrintsTheMap) {
    // Big-endian C2000. Lengths print in hexadecimal 2-byte units: 6 bytes are 0x3 and 64 bytes
    // are 0x20. Only the flash block at 0x3F0000 lies inside the mapped region.
    FirmwareImage image = imageOf({{0x3F0000, 64}, {0x8000, 6}}, EM_TI_C2000, false);
    ASSERT_TRUE(image.applyMemoryMap(flashMap(flashRegion("0x3F0000", "0x8000", "0x2000"))));
    std::ostringstream out;
    image.printMap(out);
    // Writing 10 after printMap checks that the stream is back in decimal: "10", not "a".
    out << 10;
    EXPECT_EQ(
        "Firmware Map:\n- LAU in bytes: 2\n- Big Endian\n- Start-Address: 0x1234\n"
        "- RAM segments:\n - Address: 0x8000 Length [lau]: 0x3\n"
        "- Flash segments:\n - Address: 0x3f0000 Length [lau]: 0x20\n10",
        out.str());
}

TEST(FirmwareImageFixtureTest, ArmExecutableAgainstItsMemoryMap) {
    ElfParser parser;
    // A linked executable taken from the fixture directory set at build time.
    ASSERT_TRUE(parser.load(boost::filesystem::path(VUK_ELF_FIXTURE_DIR) / "app.elf"))
        << parser.getLastError();
    FirmwareImage image(parser);
    ASSERT_TRUE(
        image.applyMemoryMap(flashMap(flashRegion("0x08000000", "0x10000", "0x400") +
                                      "<memory type=\"ram\" start=\"0x20000000\" length=\"0x4000\"/>")))
        << image.getLastError();
    // The code and the initial values of the data follow each other in flash: one block.
    ASSERT_EQ(1u, image.getFlashBlocks().size());
    // The flash data begins at the start of the flash region.
    EXPECT_EQ(0x08000000u, image.getFlashBlocks().begin()->first);
    ASSERT_EQ(1u, image.getRamBlocks().size());
    // Only the upper half is compared, because the exact start of the RAM data depends on how the
    // fixture was linked.
    EXPECT_EQ(0x20000000u, image.getRamBlocks().begin()->first & 0xFFFF0000u);
    EXPECT_TRUE(image.hasDataFlashData());
    EXPECT_TRUE(image.hasRamData());
    std::vector<Range> ranges;
    FirmwareImage::ImageMap chunks;
    ASSERT_TRUE(image.getBinaryDataForFlashProgramming(32, chunks, ranges));
    // All the flash data lies within the first 0x400 sector, so only that sector is erased.
    EXPECT_EQ(std::vector<Range>{Range(0x08000000, 0x080003FF)}, ranges);
    EXPECT_EQ(0x08000000u, chunks.begin()->first);
    // Consecutive chunks are 32 bytes apart.
    EXPECT_EQ(0x08000020u, std::next(chunks.begin())->first);
}

}  // namespace
