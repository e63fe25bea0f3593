#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vuk/gdb/image/BinaryRecord.h"
#include "vuk/gdb/image/ObjectFileParser.h"

struct ElfFileData;

// Reads a 32-bit ELF executable of an embedded target: its load segments,
// sections and global symbols, decoded in the target's conventions.
// Every failing operation returns false and leaves the reason in getLastError().
class ElfParser : public ObjectFileParser {
public:
    using RecordPtr = boost::shared_ptr<BinaryRecord>;

    ElfParser();
    ~ElfParser() override;
    ElfParser(const ElfParser&) = delete;
    ElfParser& operator=(const ElfParser&) = delete;

    bool load(const boost::filesystem::path& path);
    // Parses the string's bytes as the file contents; a file name goes to load(path).
    bool load(std::string& contents);
    bool load(std::istream& in);

    bool isLittleEndian() const override;
    unsigned int getLauWidthInBytes() const override;
    unsigned int getAddressWidthInBytes() const;
    unsigned int getMachine() const;
    // e_type: ET_EXEC for an executable, ET_REL for an object not yet linked.
    unsigned int getFileType() const;
    unsigned int getEntryAddress() const;
    const std::string& getLastError() const { return mLastError; }

    void getLoadSegments(std::vector<RecordPtr>& segments) const;
    std::vector<std::string> getSectionNames() const;
    bool getSection(const std::string& name, RecordPtr& record) const;
    void getDebugSections(std::map<std::string, RecordPtr>& sections) const;
    bool seekAddress(unsigned int address, RecordPtr& record) const;
    // A symbol of a section without contents (.bss) has its address but an empty record.
    bool getSymbolData(const std::string& name, unsigned int& address, RecordPtr& record) const;
    bool getSymbolDataAndSeek(const std::string& name, RecordPtr& record) const;

    bool getCharArrayConstant(const std::string& name, int count, std::vector<unsigned char>& out) override;
    bool getFloatConstant(const std::string& name, int size, double& out) override;
    bool getSignedIntConstant(const std::string& name, int size, int& out) override;
    bool getUnsignedIntConstant(const std::string& name, int size, unsigned int& out) override;
    bool getStringConstant(const std::string& name, std::string& out) override;
    bool getStringConstant(unsigned int address, std::string& out) override;
    bool getSymbolAccessConfig(const std::string& name, PIL_SYMBOL_CONFIG& config) override;
    bool getSymbolBasicConfig(const std::string& name, PIL_SYMBOL_CONFIG& config) override;
    bool getAddressArrayConstant(const std::string& name, int count, std::vector<unsigned int>& out) override;

    bool save(std::ostream& out);
    bool save(std::string& out);

private:
    const ElfFileData& data() const;
    bool fail(const std::string& message);
    bool seekSymbol(const std::string& name, std::size_t bytes, RecordPtr& record) const;
    bool readMachineWord(BinaryRecord& record, unsigned int& word);

    std::string mLastError;
    std::unique_ptr<ElfFileData> mData;
};
