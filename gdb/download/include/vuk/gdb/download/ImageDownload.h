#pragma once

#include <boost/function.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "vuk/gdb/download/DownloadPlan.h"
#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/gdb/protocol/GdbClient.h"
#include "vuk/gdb/protocol/PacketBudget.h"

// Takes a firmware image to the target over an open GdbClient session: RAM
// by memory writes, flash by erasing and programming, then, on request, a
// read-back. Sizes the packets by the session's PacketSize and reports its
// progress on the caller's thread. One download per session: what it learns
// of the server (no "X", no "qCRC") holds for the session.
class ImageDownload {
public:
    enum class Phase { Erase, Write, Verify };
    // Called on the caller's thread: the phase, and units done of its total
    // (bytes; address units while erasing).
    typedef boost::function<void(Phase, std::uint64_t done, std::uint64_t total)> ProgressHandler;
    // The chunk size that takes the largest chunks the server's PacketSize allows.
    static const unsigned kAutoChunkSize = 0;

    // The client must outlive the download.
    explicit ImageDownload(GdbClient& client);
    ImageDownload(const ImageDownload&) = delete;
    ImageDownload& operator=(const ImageDownload&) = delete;

    // Most data bytes per write request, or kAutoChunkSize; 32 unless set.
    // Whatever is asked, no packet reaches the PacketSize the server named.
    void setChunkSize(unsigned bytes) { mChunkSize = bytes; }
    void setProgressHandler(ProgressHandler handler) { mProgress = std::move(handler); }

    // Writes the image to RAM or flash; entry receives the image's entry address.
    bool load(FirmwareImage& image, unsigned& entry);
    // Compares each flash sector the image touches, and each write-sized
    // piece of its RAM data, with what a full load leaves there: the image's
    // bytes, and the erased value 0xFF in the rest of a sector. One "qCRC"
    // request each; without "qCRC" the plan writes everything. Sends nothing
    // that writes.
    // compare false: the same steps without a request, all of them written.
    bool plan(FirmwareImage& image, DownloadPlan& plan, bool compare = true);
    // load() doing only what the plan does not skip; memory then holds what a
    // full load leaves, byte for byte. A plan made without CRCs is a full load.
    bool load(FirmwareImage& image, unsigned& entry, const DownloadPlan& plan);
    // The CRC-32 of "qCRC" over the image's bytes in address order.
    static std::uint32_t imageCrc(const FirmwareImage& image);
    // Reads back what load() wrote ("qCRC" where the server has it, else
    // "m") and compares it with the image; a difference fails with its address.
    bool verify(FirmwareImage& image);
    // Why the last load() or verify() failed.
    const std::string& getLastError() const { return mLastError; }

private:
    PacketBudget budget(const FirmwareImage& image) const;
    bool checkImage(FirmwareImage& image);
    bool planFlash(const FirmwareImage& image, DownloadPlan& plan);
    bool planRam(const FirmwareImage& image, DownloadPlan& plan);
    // Adds the step, compared with the server's CRC of its range when the plan
    // compares: expected holds what a full load leaves there. False when the
    // session ended.
    bool addCompared(DownloadPlan& plan, DownloadPlan::Step step, const std::uint8_t* expected,
                     std::size_t bytes, DownloadPlan::Action changed);
    bool loadPlannedFlash(FirmwareImage& image, const DownloadPlan& plan);
    bool loadPlannedRam(FirmwareImage& image, const DownloadPlan& plan);
    bool loadRam(FirmwareImage& image);
    bool loadFlash(FirmwareImage& image);
    bool eraseFlash(const std::vector<std::tuple<unsigned int, unsigned int>>& ranges);
    // One block's writing or checking, in packets sized by the budget.
    typedef bool (ImageDownload::*BlockStep)(std::uint32_t address, const std::vector<std::uint8_t>& data,
                                             const PacketBudget& packets, unsigned lauWidth);
    // Starts the phase and takes every block through the step; false at the first that fails.
    bool eachBlock(Phase phase, const FirmwareImage& image, const FirmwareImage::ImageMap& blocks,
                   BlockStep step);
    bool writeRamChunk(std::uint32_t address, const std::vector<std::uint8_t>& data,
                       const PacketBudget& packets, unsigned lauWidth);
    bool writeFlashChunk(std::uint32_t address, const std::vector<std::uint8_t>& data,
                         const PacketBudget& packets, unsigned lauWidth);
    bool verifyBlock(std::uint32_t address, const std::vector<std::uint8_t>& expected,
                     const PacketBudget& packets, unsigned lauWidth);
    bool crcMatches(std::uint32_t address, const std::vector<std::uint8_t>& expected);
    void startPhase(Phase phase, std::uint64_t total);
    void advance(std::uint64_t units);
    // Sets the download error, with what ended the session if it ended.
    bool fail(const std::string& message);

    GdbClient& mClient;
    std::string mLastError;
    // Cleared once the server answers an "X" write with the empty "not supported" reply.
    bool mRawWrites = true;
    unsigned mChunkSize;
    ProgressHandler mProgress;
    Phase mPhase = Phase::Write;
    std::uint64_t mDone = 0;
    std::uint64_t mTotal = 0;
};
