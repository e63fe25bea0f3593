/*
 * Serialises host arrays into a scope data reply after checking each count against its pointer.
 */
#include "ExtModeScopeDataReply.h"

#include "ExtModeMessage.h"

namespace {

template <typename T>
bool isArray(const T* values, int count) {
    // A null pointer passes only with a count of 0.
    return count >= 0 && (values || count == 0);
}

}  // namespace

std::shared_ptr<ExtModeMessage> ExtModeScopeDataReply::build(const Arrays& arrays) {
    if (!isArray(arrays.signals, arrays.numSignals) || !isArray(arrays.samples, arrays.numSamples)) {
        return nullptr;
    }
    auto message = std::make_shared<ExtModeMessage>();
    message->pushInt(ScopeDataReply);
    message->pushInt(arrays.transactionId);
    message->pushInt(arrays.errorCode);
    message->pushInt(arrays.numSamples);
    message->pushFloat(arrays.sampleTime);
    // The signal count goes before the signals.
    message->pushInt(arrays.numSignals);
    for (int i = 0; i < arrays.numSignals; ++i) {
        message->pushInt(arrays.signals[i]);
    }
    // Samples go in as raw float bytes: 3 samples append 12 bytes, and 0 append nothing.
    message->pushData(reinterpret_cast<const char*>(arrays.samples),
                      static_cast<std::size_t>(arrays.numSamples) * sizeof(float));
    return message;
}
