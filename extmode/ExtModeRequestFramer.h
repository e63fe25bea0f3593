#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ExtModeMessage;

// Cuts TALVO's byte stream into requests. TALVO sends requests back to back
// without framing of its own; the code at the front of each one decides its
// length.
class ExtModeRequestFramer {
public:
    enum class Result { Complete, NeedMore, UnknownCode, ImplausibleLength };

    static constexpr std::uint64_t kMaxRequestLength = 64u * 1024u * 1024u;

    void append(const char* data, std::size_t count);
    // On Complete the request is taken off the front of the buffered bytes.
    Result next(std::shared_ptr<ExtModeMessage>& request);
    // Drops buffered bytes and puts the framing at rest.
    void reset();

    // The code or length that made next() fail.
    std::uint64_t failedValue() const;

private:
    // Whether the variable part of the request being framed is known yet.
    enum class Stage { FixedPart, VariablePart };

    Result packetIsComplete();
    std::uint32_t readUint32(std::size_t offset) const;
    void rest();

    std::vector<char> mReceiveBuffer;
    Stage mStage = Stage::FixedPart;
    // 64 bits wide so that a count from the peer can never wrap the sum.
    std::uint64_t mExpectedLength = 4;
    std::uint32_t mCurrentCode = 0;
    std::size_t mCompleteSize = 0;
    std::uint64_t mFailedValue = 0;
};
