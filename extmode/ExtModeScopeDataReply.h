#pragma once

#include <memory>

class ExtModeMessage;

// A scope data reply put together from the host's arrays, in the byte form
// the JSON text of the same reply converts to.
class ExtModeScopeDataReply {
public:
    struct Arrays {
        int transactionId;
        int errorCode;
        float sampleTime;
        const int* signals;
        int numSignals;
        const float* samples;
        int numSamples;
    };

    // Null for a negative count, or a missing array with a count above 0.
    static std::shared_ptr<ExtModeMessage> build(const Arrays& arrays);
};
