/*
 * Format-independent queries for the constants an object file stores: named character arrays,
 * floats, signed and unsigned integers, strings by name or address, address arrays and symbol
 * configurations, plus the byte order and least addressable unit width that decode them. Each
 * query reports success through its bool result and delivers the value through its out parameter.
 */
#pragma once

#include <string>
#include <vector>

// What a caller can ask of an object file about the constants stored in it,
// independent of the file format.
class ObjectFileParser {
public:
    // Every field starts at zero or empty, so a field that a query does not fill reads as zero
    // rather than as indeterminate memory.
    struct PIL_SYMBOL_CONFIG {
        unsigned int basicWord = 0;
        double basicReal = 0.0;
        double accessReal1 = 0.0;
        double accessReal2 = 0.0;
        double accessReal3 = 0.0;
        unsigned int accessWord = 0;
        std::string text;
    };

    virtual bool isLittleEndian() const = 0;
    virtual unsigned int getLauWidthInBytes() const = 0;
    virtual bool getCharArrayConstant(const std::string& name, int count,
                                      std::vector<unsigned char>& out) = 0;
    virtual bool getFloatConstant(const std::string& name, int size, double& out) = 0;
    virtual bool getSignedIntConstant(const std::string& name, int size, int& out) = 0;
    virtual bool getUnsignedIntConstant(const std::string& name, int size, unsigned int& out) = 0;
    virtual bool getStringConstant(const std::string& name, std::string& out) = 0;
    virtual bool getStringConstant(unsigned int address, std::string& out) = 0;
    virtual bool getSymbolAccessConfig(const std::string& name, PIL_SYMBOL_CONFIG& config) = 0;
    virtual bool getSymbolBasicConfig(const std::string& name, PIL_SYMBOL_CONFIG& config) = 0;
    virtual bool getAddressArrayConstant(const std::string& name, int count,
                                         std::vector<unsigned int>& out) = 0;
    // Virtual, so that deleting an implementation such as ElfParser through this base also runs
    // the derived destructor.
    virtual ~ObjectFileParser() = default;
};
