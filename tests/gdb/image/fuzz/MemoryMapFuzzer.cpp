// libFuzzer target: an arbitrary memory-map document applied to a small image
// with blocks in and around typical flash and RAM regions.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/testing/elf/ElfBuilder.h"

namespace {

ElfParser& parser() {
    // Built once on first use and never deleted, so it lives through every run. The segment at
    // 0x08000BB8 touches the one before it (0x08000000 + 3000), and the last segment ends exactly
    // at 2^32.
    static ElfParser* const loaded = [] {
        ElfBuilder elf(EM_ARM);
        elf.segment(0x0, ElfBuilder::Bytes(100, 1))
            .segment(0x08000000, ElfBuilder::Bytes(3000, 2))
            .segment(0x08000BB8, ElfBuilder::Bytes(8, 3))
            .segment(0x20000000, ElfBuilder::Bytes(64, 4))
            .segment(0xFFFFFF00, ElfBuilder::Bytes(256, 5));
        std::string file = elf.build();
        auto* p = new ElfParser;
        // The load result is not checked.
        p->load(file);
        return p;
    }();
    return *loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh image per input, built on the shared parser.
    FirmwareImage image(parser());
    // Chunking runs only when the map was accepted.
    if (image.applyMemoryMap(std::string(reinterpret_cast<const char*>(data), size))) {
        FirmwareImage::ImageMap chunks;
        std::vector<FirmwareImage::AddressRange> ranges;
        image.getBinaryDataForFlashProgramming(32, chunks, ranges);
        image.getBinaryDataForRamProgramming(32, chunks);
    }
    return 0;
}
