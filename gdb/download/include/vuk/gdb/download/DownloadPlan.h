#pragma once

#include <cstdint>
#include <vector>

// What a load that skips unchanged memory does: each flash sector the image
// touches is skipped or erased and written whole; RAM goes in address ranges
// that are skipped or written. Built by ImageDownload::plan().
class DownloadPlan {
public:
    enum class Action { Skip, EraseAndWrite, Write };
    struct Step {
        Action action;
        bool flash;
        // Address units: the first one and one past the last.
        std::uint32_t start;
        std::uint64_t end;
        // Image bytes in the range, which a write sends.
        std::uint64_t imageBytes;
    };

    // compared: whether the steps rest on the server's CRCs; without them
    // every step writes, as a full load does.
    void clear(bool compared);
    // A RAM step continuing the last one with the same action extends it.
    void add(const Step& step);
    // Marks the plan as made without CRCs: everything is written.
    void writeEverything();

    bool isCompared() const { return mCompared; }
    const std::vector<Step>& steps() const { return mSteps; }
    std::uint64_t bytesToWrite() const;
    std::uint64_t bytesToSkip() const;
    unsigned sectorsToErase() const;
    unsigned sectorsToSkip() const;

private:
    std::vector<Step> mSteps;
    bool mCompared = false;
};
