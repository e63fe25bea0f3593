// libFuzzer target: an arbitrary file through ElfParser::load and, when it
// loads, through every FirmwareImage step the loader takes.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "vuk/gdb/image/ElfParser.h"
#include "vuk/gdb/image/FirmwareImage.h"

namespace {

// One RAM region and two flash regions with different block sizes: 0x40000 / 0x1000 and 0x20000 /
// 0x800, each 64 sectors.
const char* const kMemoryMap =
    "<memory-map>"
    "<memory type=\"ram\" start=\"0x20000000\" length=\"0x10000\"/>"
    "<memory type=\"flash\" start=\"0x0\" length=\"0x40000\"><property "
    "name=\"blocksize\">0x1000</property></memory>"
    "<memory type=\"flash\" start=\"0x08000000\" length=\"0x20000\"><property "
    "name=\"blocksize\">0x800</property>"
    "</memory>"
    "</memory-map>";

// Runs the parser's queries on whatever loaded and ignores their results. The entry address is
// used as a string address, so arbitrary addresses reach getStringConstant.
void queryParser(ElfParser& parser) {
    std::map<std::string, ElfParser::RecordPtr> debug;
    parser.getDebugSections(debug);
    for (const std::string& name : parser.getSectionNames()) {
        ElfParser::RecordPtr record;
        parser.getSection(name, record);
    }
    std::string text;
    parser.getStringConstant(parser.getEntryAddress(), text);
}

// RAM chunks are taken once without a map and again after a map is accepted. Flash programming
// only runs when the map applies.
void programImage(ElfParser& parser) {
    FirmwareImage image(parser);
    FirmwareImage::ImageMap chunks;
    std::vector<FirmwareImage::AddressRange> ranges;
    image.getBinaryDataForRamProgramming(32, chunks);
    if (image.applyMemoryMap(kMemoryMap)) {
        image.getBinaryDataForFlashProgramming(32, chunks, ranges);
        image.getBinaryDataForRamProgramming(32, chunks);
    }
    std::ostringstream out;
    // Printing runs even after failed steps. The output is discarded.
    image.printMap(out);
}

}  // namespace

// Always returns 0, as libFuzzer expects. Inputs that do not load go no further than
// ElfParser::load.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string file(reinterpret_cast<const char*>(data), size);
    ElfParser parser;
    if (parser.load(file)) {
        queryParser(parser);
        programImage(parser);
    }
    return 0;
}
