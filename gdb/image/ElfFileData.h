#pragma once

#include <elf.h>

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <vector>

#include "vuk/gdb/image/BinaryRecord.h"

// Everything kept of one loaded ELF file. In each kept section header the
// file-offset field holds the index of the section's block (0: no block).
struct ElfFileData {
    using RecordPtr = boost::shared_ptr<BinaryRecord>;
    using SectionPtr = boost::shared_ptr<Elf32_Shdr>;
    // A machine number in use without a name in <elf.h>.
    static constexpr unsigned int kMachine146 = 146;

    Elf32_Ehdr header{};
    BinaryRecord::MachineArch arch{true, 1, 4};
    std::string symbolPrefix;
    std::vector<RecordPtr> blocks{RecordPtr()};
    std::vector<RecordPtr> progbitsRecords;
    std::vector<RecordPtr> loadSegments;
    std::vector<SectionPtr> sectionHeaders;
    std::vector<std::string> sectionNames;
    std::map<unsigned int, SectionPtr> blockOwners;
    std::map<std::string, SectionPtr> sectionsByName;
    std::map<std::string, boost::shared_ptr<Elf32_Sym>> symbols;
};
