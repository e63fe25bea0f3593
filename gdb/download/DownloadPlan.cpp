/*
 * Keeps the steps of a load plan in order and totals them: add merges a RAM step into the one
 * before it when both have the same action and meet, while each flash step stays its own sector so
 * the sector counts hold.
 */
#include "vuk/gdb/download/DownloadPlan.h"

#include <algorithm>

void DownloadPlan::clear(bool compared) {
    mSteps.clear();
    mCompared = compared;
}

void DownloadPlan::add(const Step& step) {
    if (!step.flash && !mSteps.empty()) {
        Step& last = mSteps.back();
        // For example Write steps [0x100, 0x120) and [0x120, 0x140) become one [0x100, 0x140) with
        // their image bytes summed.
        if (!last.flash && last.action == step.action && last.end == step.start) {
            last.end = step.end;
            last.imageBytes += step.imageBytes;
            return;
        }
    }
    mSteps.push_back(step);
}

// Re-adding after every action is reset lets RAM steps that a Skip had kept apart merge again.
void DownloadPlan::writeEverything() {
    std::vector<Step> steps;
    steps.swap(mSteps);
    mCompared = false;
    for (Step step : steps) {
        step.action = step.flash ? Action::EraseAndWrite : Action::Write;
        add(step);
    }
}

std::uint64_t DownloadPlan::bytesToWrite() const {
    std::uint64_t bytes = 0;
    for (const Step& step : mSteps) {
        bytes += step.action == Action::Skip ? 0 : step.imageBytes;
    }
    return bytes;
}

std::uint64_t DownloadPlan::bytesToSkip() const {
    std::uint64_t bytes = 0;
    for (const Step& step : mSteps) {
        bytes += step.action == Action::Skip ? step.imageBytes : 0;
    }
    return bytes;
}

unsigned DownloadPlan::sectorsToErase() const {
    return static_cast<unsigned>(std::count_if(
        mSteps.begin(), mSteps.end(), [](const Step& step) { return step.action == Action::EraseAndWrite; }));
}

unsigned DownloadPlan::sectorsToSkip() const {
    return static_cast<unsigned>(std::count_if(mSteps.begin(), mSteps.end(), [](const Step& step) {
        return step.flash && step.action == Action::Skip;
    }));
}
