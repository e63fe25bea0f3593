/*
 * Builds request messages and the expected replies as raw bytes, each beginning with an int32
 * message code. Fields follow in host byte order through put, which writes sizeof(T) bytes of each
 * value, so the width comes from the argument's type. Requests: 0 is empty, 1 carries a scope
 * setup with its signal list, and 2 carries a count and doubles. The replies are code 8 for the
 * empty request, 4 for scope data and 5 for values, laid out as TalvoClient::readReply reads them.
 */
#include "vuk/testing/talvo/TalvoMessages.h"

#include <cstring>

// Sent as a length-prefixed string in the code 8 reply, without the terminating zero.
const char* const TalvoMessages::kChecksum = "vuk-reference-host";

// Resized and copied rather than inserted: GCC 12 at -O3 takes the insert of a
// few bytes into a fresh vector for an overflow (-Wstringop-overflow).
template <typename T>
void TalvoMessages::put(std::vector<char>& bytes, T value) {
    const std::size_t end = bytes.size();
    bytes.resize(end + sizeof(T));
    std::memcpy(bytes.data() + end, &value, sizeof(T));
}

std::vector<char> TalvoMessages::emptyRequest() {
    std::vector<char> bytes;
    put<std::int32_t>(bytes, 0);
    return bytes;
}

std::vector<char> TalvoMessages::scopeRequest(const Scope& scope) {
    std::vector<char> bytes;
    put<std::int32_t>(bytes, 1);
    // Each field is written with the width of its declared type in Scope.
    put(bytes, scope.transactionId);
    put(bytes, scope.triggerChannel);
    put(bytes, scope.triggerEdge);
    put(bytes, scope.triggerValue);
    put(bytes, scope.triggerDelay);
    put(bytes, scope.numSamples);
    put(bytes, scope.decimationPeriod);
    put(bytes, static_cast<std::int32_t>(scope.signals.size()));
    for (std::int32_t signal : scope.signals) {
        put(bytes, signal);
    }
    return bytes;
}

std::vector<char> TalvoMessages::valuesRequest(const std::vector<double>& values) {
    std::vector<char> bytes;
    put<std::int32_t>(bytes, 2);
    put(bytes, static_cast<std::int32_t>(values.size()));
    for (double value : values) {
        put(bytes, value);
    }
    return bytes;
}

std::vector<char> TalvoMessages::infoReplyToEmpty() {
    std::vector<char> bytes;
    put<std::int32_t>(bytes, 8);
    // A double literal, so 8 bytes; then the length-prefixed string and three int32 values make up
    // the 12 trailing bytes readReply expects for code 8.
    put(bytes, 0.001);
    put(bytes, static_cast<std::int32_t>(std::strlen(kChecksum)));
    bytes.insert(bytes.end(), kChecksum, kChecksum + std::strlen(kChecksum));
    put<std::int32_t>(bytes, 8);
    put<std::int32_t>(bytes, 2);
    put<std::int32_t>(bytes, 16);
    return bytes;
}

std::vector<char> TalvoMessages::scopeDataReplyTo(const Scope& scope) {
    // One value per sample per signal, e.g. 4 samples and 2 signals give 8 floats.
    const std::int32_t samples = scope.numSamples * static_cast<std::int32_t>(scope.signals.size());
    std::vector<char> bytes;
    put<std::int32_t>(bytes, 4);
    put(bytes, scope.transactionId);
    // With the transaction id this forms the 8 leading bytes readReply reads for code 4.
    put<std::int32_t>(bytes, 0);
    put(bytes, samples);
    // A float literal, so 4 bytes, the fixed field between the sample count and the signal list.
    put(bytes, 0.5f);
    put(bytes, static_cast<std::int32_t>(scope.signals.size()));
    for (std::int32_t signal : scope.signals) {
        put(bytes, signal);
    }
    for (std::int32_t k = 0; k < samples; ++k) {
        // Sample k is k + 0.25, giving 0.25, 1.25, 2.25 and so on, so any misplaced value shows up
        // in a byte comparison.
        put(bytes, static_cast<float>(k) + 0.25f);
    }
    return bytes;
}

std::vector<char> TalvoMessages::errorCodeReplyToValues(std::size_t valueCount) {
    std::vector<char> bytes;
    put<std::int32_t>(bytes, 5);
    // Narrowed to int32 to match the 4-byte body readReply reads for code 5.
    put(bytes, static_cast<std::int32_t>(valueCount));
    return bytes;
}
