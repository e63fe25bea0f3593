#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vuk/testing/gdbserver/GdbSimOptions.h"

// Memory, flash and registers of the simulated target. Flash behaves like
// real NOR flash: erasing sets whole blocks to 0xFF, programming can only
// clear bits. Thread-safe: the server thread and the test read and write it.
class GdbSimTarget {
public:
    explicit GdbSimTarget(const GdbSimOptions& options);

    // All return false when a byte of the range is unmapped (or, for flash, not flash).
    bool read(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& data) const;
    bool write(std::uint32_t address, const std::vector<std::uint8_t>& data);
    bool flashErase(std::uint32_t address, std::uint32_t length);
    bool flashProgram(std::uint32_t address, const std::vector<std::uint8_t>& data);

    bool readRegister(unsigned reg, std::vector<std::uint8_t>& value) const;
    bool writeRegister(unsigned reg, const std::vector<std::uint8_t>& value);

    std::string memoryMapXml() const;

private:
    struct Region {
        GdbSimRegion layout;
        std::vector<std::uint8_t> bytes;
        bool contains(std::uint32_t address, std::size_t length) const;
    };

    Region* find(std::uint32_t address, std::size_t length, bool flashOnly);
    const Region* find(std::uint32_t address, std::size_t length, bool flashOnly) const;

    mutable std::mutex mMutex;
    std::vector<Region> mRegions;
    std::vector<std::vector<std::uint8_t>> mRegisters;
    std::optional<std::uint32_t> mCorruptFlashByte;
};
