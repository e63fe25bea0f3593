/*
 * Unpacks a scope request into a local copy and assigns it only once every field and the signal
 * list have been read.
 */
#include "ExtModeScopeConfig.h"

#include "ExtModeMessage.h"
#include "ExtModePayloadReader.h"

bool ExtModeScopeConfig::parse(const std::shared_ptr<ExtModeMessage>& message) {
    if (!message) {
        return false;
    }
    // Starts past the 4-byte code.
    ExtModePayloadReader reader(message->data(), sizeof(std::int32_t));
    ExtModeScopeConfig config;
    std::int32_t n = 0;
    // holds() is checked before resizing, so a count larger than the payload allocates nothing.
    if (!(reader.readInt(config.mTransactionId) && reader.readInt(config.mTriggerChannel) &&
          reader.readInt(config.mTriggerEdge) && reader.readFloat(config.mTriggerValue) &&
          reader.readInt(config.mTriggerDelay) && reader.readInt(config.mNumSamples) &&
          reader.readInt(config.mDecimationPeriod) && reader.readInt(n) && n >= 0 &&
          reader.holds(static_cast<std::uint64_t>(n), sizeof(std::int32_t)))) {
        return false;
    }
    config.mSignals.resize(static_cast<std::size_t>(n));
    for (std::int32_t& signal : config.mSignals) {
        reader.readInt(signal);
    }
    // A decimation of 0 is taken as 1, and a negative trigger channel zeroes the delay.
    if (config.mDecimationPeriod == 0) {
        config.mDecimationPeriod = 1;
    }
    if (config.mTriggerChannel < 0) {
        config.mTriggerDelay = 0;
    }
    *this = std::move(config);
    return true;
}
