// ImageDownload over a real GdbClient session against the simulated GDB server.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vuk/gdb/download/ImageDownload.h"
#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/testing/elf/ElfBuilder.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

// Base of the RAM region. The RAM cases load at kRam + 4, so their image does not start on the
// region's first address.
const std::uint32_t kRam = 0x20000000;

// Byte i is (i * 7 + seed) mod 256. With seed 3 this gives 3, 10, 17, and so on. Because 7 is odd,
// the data matches itself shifted by k bytes only when k is a multiple of 256, so a chunk written
// at the wrong offset shows up in the comparison.
Bytes countingBytes(std::size_t count, unsigned seed) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return bytes;
}

// One load segment at address, with the server's memory map applied.
std::unique_ptr<FirmwareImage> imageAt(std::uint32_t address, const Bytes& bytes, const std::string& map) {
    ElfBuilder elf(EM_ARM);
    elf.segment(address, bytes).entry(address);
    std::string file = elf.build();
    ElfParser parser;
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros need a void function. A
    // failed parse is recorded and the image is still built and returned.
    EXPECT_TRUE(parser.load(file)) << parser.getLastError();
    std::unique_ptr<FirmwareImage> image(new FirmwareImage(parser));
    // An empty map skips applyMemoryMap, leaving the image without memory-map information.
    if (!map.empty()) {
        EXPECT_TRUE(image->applyMemoryMap(map)) << image->getLastError();
    }
    return image;
}

// crc and xWrites become the simulator's GdbSimOptions of the same names. bytes is the image
// length, filled by countingBytes with seed 3.
struct DownloadCase {
    const char* name;
    std::uint32_t address;
    std::size_t bytes;
    bool crc;
    bool xWrites;
};

class ImageDownloadCases : public ::testing::TestWithParam<DownloadCase> {};

// Flash and RAM, with and without "qCRC" and "X": the target holds the image
// afterwards and the read-back passes.
TEST_P(ImageDownloadCases, LoadsAndVerifies) {
    const DownloadCase& c = GetParam();
    GdbSimOptions options;
    options.crc = c.crc;
    options.xWrites = c.xWrites;
    GdbServerSim sim(options);
    sim.start();
    GdbClient client("127.0.0.1:" + std::to_string(sim.port()), true, 1);
    ASSERT_TRUE(client.open());
    std::string map;
    // The image is classified against the memory map the simulator itself reports, so the flash
    // and RAM addresses of each case agree with the simulated target.
    ASSERT_TRUE(client.readObject("memory-map", "", map));
    const Bytes bytes = countingBytes(c.bytes, 3);
    std::unique_ptr<FirmwareImage> image = imageAt(c.address, bytes, map);

    ImageDownload download(client);
    download.setChunkSize(ImageDownload::kAutoChunkSize);
    std::uint64_t written = 0;
    // Only the Write phase is kept, and each call overwrites written. After load it holds the last
    // reported count, which must equal the image size.
    download.setProgressHandler([&](ImageDownload::Phase phase, std::uint64_t done, std::uint64_t) {
        if (phase == ImageDownload::Phase::Write) {
            written = done;
        }
    });
    unsigned entry = 0;
    // imageAt sets the ELF entry to the segment address, and load hands it back through entry.
    ASSERT_TRUE(download.load(*image, entry)) << download.getLastError();
    EXPECT_EQ(entry, c.address);
    EXPECT_EQ(written, c.bytes);
    EXPECT_TRUE(download.verify(*image)) << download.getLastError();
    Bytes found;
    // Reads the simulated target memory directly instead of going through GDB, so this content
    // check does not depend on verify.
    ASSERT_TRUE(sim.target().read(c.address, c.bytes, found));
    EXPECT_EQ(found, bytes);
}

// The last argument names each instantiation after its name field, for example
// Targets/ImageDownloadCases.LoadsAndVerifies/Ram.
INSTANTIATE_TEST_SUITE_P(Targets, ImageDownloadCases,
                         ::testing::Values(DownloadCase{"Flash", 0x100, 0x5000, true, true},
                                           DownloadCase{"FlashWithoutCrc", 0x100, 0x5000, false, true},
                                           DownloadCase{"Ram", kRam + 4, 0x3000, true, true},
                                           DownloadCase{"RamByHexWrites", kRam + 4, 0x3000, false, false}),
                         [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

TEST(ImageDownload, VerificationNamesTheFirstDifference) {
    GdbSimOptions options;
    // The simulator alters the flash byte at 0x123. That address lies inside the image at
    // 0x100..0x4FF (0x400 bytes), at offset 0x23.
    options.corruptFlashByte = 0x123;
    GdbServerSim sim(options);
    sim.start();
    GdbClient client("127.0.0.1:" + std::to_string(sim.port()), true, 1);
    ASSERT_TRUE(client.open());
    std::string map;
    ASSERT_TRUE(client.readObject("memory-map", "", map));
    std::unique_ptr<FirmwareImage> image = imageAt(0x100, countingBytes(0x400, 1), map);
    ImageDownload download(client);
    unsigned entry = 0;
    // Load still succeeds despite the corrupted byte. Only verify must fail, and its error text
    // must name exactly that address.
    ASSERT_TRUE(download.load(*image, entry));
    EXPECT_FALSE(download.verify(*image));
    EXPECT_NE(download.getLastError().find("Verification failed at 0x123"), std::string::npos)
        << download.getLastError();
}

}  // namespace
