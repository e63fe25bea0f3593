#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class ExtModeMessage;

// A scope request unpacked into named fields.
class ExtModeScopeConfig {
public:
    // False, leaving the fields unchanged, when the message is shorter than its
    // signal count announces.
    bool parse(const std::shared_ptr<ExtModeMessage>& message);

    std::int32_t mTransactionId = 0;
    std::vector<std::int32_t> mSignals;
    std::int32_t mNumSamples = 0;
    std::int32_t mDecimationPeriod = 1;
    std::int32_t mTriggerChannel = 0;
    std::int32_t mTriggerEdge = 0;
    float mTriggerValue = 0.0f;
    std::int32_t mTriggerDelay = 0;
};
