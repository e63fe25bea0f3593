// Parses a generated ELF file with 8 MiB of load segments and 50 000 symbols
// and prints the time taken and the peak memory against the file size.
//   vuk_image_bench [MiB of load segments] [symbols]

#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "vuk/gdb/image/ElfParser.h"
#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/testing/common/TemporaryDirectory.h"
#include "vuk/testing/elf/ElfBuilder.h"

namespace {

// One generated segment per MiB, so the first argument is also the segment count; segment s starts
// at kFlashStart + s * 1 MiB.
constexpr std::uint32_t kSegmentBytes = 1u << 20;
constexpr std::uint32_t kFlashStart = 0x08000000;

// Each segment is a .text section with its own load segment at its start address, filled with (i *
// 7 + s) mod 256 so that no two segments hold the same bytes. Symbols go round-robin: symbol i
// lies in segment i % segments at offset (i / segments) * 4, so symbol 19 of 8 segments sits at
// 0x08300008. The segment count must not be zero, which main guarantees.
void writeFile(const boost::filesystem::path& path, unsigned int segments, unsigned int symbols) {
    ElfBuilder elf(EM_ARM);
    std::vector<std::uint16_t> sections;
    for (unsigned int s = 0; s < segments; ++s) {
        ElfBuilder::Bytes bytes(kSegmentBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + s);
        }
        const std::uint32_t address = kFlashStart + s * kSegmentBytes;
        sections.push_back(
            elf.section(".text" + std::to_string(s), SHT_PROGBITS, address, std::move(bytes), 4));
        elf.sectionSegment(sections.back(), address);
    }
    for (unsigned int i = 0; i < symbols; ++i) {
        const unsigned int s = i % segments;
        elf.symbol((boost::format("symbol_%06d") % i).str(),
                   kFlashStart + s * kSegmentBytes + (i / segments) * 4, sections[s]);
    }
    // The whole file is built in memory and written in one go; this is why it runs in the child
    // process.
    std::ofstream(path.string(), std::ios::binary) << elf.build();
}

// Peak and current resident set of this process, in KiB.
long statusKiB(const std::string& field) {
    // Matches "Field:" with the colon, so a longer field name that begins with the same letters is
    // not taken; atol skips the padding after the colon, and -1 means the field was not found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* step, double seconds, long baseKiB, std::uint64_t fileBytes) {
    // VmHWM is the high-water mark of the whole process, so each report counts from the base taken
    // before parsing, and later steps include the earlier ones, hence the "+" in their labels. The
    // last figure is the growth in bytes over the file's size.
    const long peak = statusKiB("VmHWM") - baseKiB;
    std::cout << boost::format("%-34s %8.3f s   peak +%7.1f MiB   %.2f x file\n") % step % seconds %
                     (peak / 1024.0) % (peak * 1024.0 / static_cast<double>(fileBytes));
}

}  // namespace

int main(int argc, char** argv) {
    // A missing or non-numeric size reads as 0 and ends in the usage message, which also keeps
    // writeFile from dividing by zero segments.
    const unsigned int megabytes = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1])) : 8;
    const unsigned int symbols = argc > 2 ? static_cast<unsigned int>(std::atoi(argv[2])) : 50000;
    if (megabytes == 0) {
        std::cerr << "usage: vuk_image_bench [MiB of load segments] [symbols]\n";
        return 1;
    }
    const TemporaryDirectory dir;
    const boost::filesystem::path path = dir.file("image-bench.elf");
    // Generated in a child process so that none of its memory counts here.
    const pid_t child = fork();
    if (child == 0) {
        writeFile(path, megabytes, symbols);
        // _exit leaves without returning through main, so the child runs none of the parent's
        // cleanup.
        _exit(0);
    }
    int status = 0;
    // A nonzero status covers both a failed exit code and a child killed by a signal.
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
        std::cerr << "could not generate " << path << "\n";
        return 1;
    }
    const std::uint64_t fileBytes = boost::filesystem::file_size(path);
    std::cout << boost::format("ELF file: %.1f MiB, %u MiB of load segments, %u symbols\n") %
                     (fileBytes / 1048576.0) % megabytes % symbols;

    // The base is the current resident set, not the peak, so memory touched before this point does
    // not count against the parser.
    const long baseKiB = statusKiB("VmRSS");
    auto start = std::chrono::steady_clock::now();
    ElfParser parser;
    if (!parser.load(path)) {
        std::cerr << "load failed: " << parser.getLastError() << "\n";
        return 1;
    }
    report("ElfParser::load", secondsSince(start), baseKiB, fileBytes);

    start = std::chrono::steady_clock::now();
    FirmwareImage image(parser);
    // The map covers exactly the generated segments: 8 MiB gives start 0x8000000 and length
    // 0x800000, with 0x800-byte (2048-byte) blocks.
    const std::string map =
        (boost::format("<memory-map><memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">"
                       "<property name=\"blocksize\">0x800</property></memory></memory-map>") %
         kFlashStart % (megabytes * kSegmentBytes))
            .str();
    if (!image.applyMemoryMap(map)) {
        std::cerr << "memory map failed: " << image.getLastError() << "\n";
        return 1;
    }
    report("+ FirmwareImage and memory map", secondsSince(start), baseKiB, fileBytes);

    start = std::chrono::steady_clock::now();
    FirmwareImage::ImageMap chunks;
    std::vector<FirmwareImage::AddressRange> ranges;
    // 32-byte chunks make many small pieces, which stresses the split rather than the copy.
    image.getBinaryDataForFlashProgramming(32, chunks, ranges);
    report("+ 32-byte flash chunks", secondsSince(start), baseKiB, fileBytes);
    std::cout << chunks.size() << " chunks, " << ranges.size() << " erase range(s)\n";
    return 0;
}
