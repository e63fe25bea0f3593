/*
 * Buffers received bytes and, on each next(), frames the request at the front in stages: a 4-byte
 * code, then a fixed part ending in a count, then the variable part that count implies.
 */
#include "ExtModeRequestFramer.h"

#include <cstring>

#include "ExtModeMessage.h"

void ExtModeRequestFramer::append(const char* data, std::size_t count) {
    mReceiveBuffer.insert(mReceiveBuffer.end(), data, data + count);
}

ExtModeRequestFramer::Result ExtModeRequestFramer::next(std::shared_ptr<ExtModeMessage>& request) {
    const Result result = packetIsComplete();
    if (result == Result::Complete) {
        const auto end = mReceiveBuffer.begin() + static_cast<std::ptrdiff_t>(mCompleteSize);
        request = std::make_shared<ExtModeMessage>(std::vector<char>(mReceiveBuffer.begin(), end));
        mReceiveBuffer.erase(mReceiveBuffer.begin(), end);
    }
    return result;
}

void ExtModeRequestFramer::reset() {
    mReceiveBuffer.clear();
    rest();
}

std::uint64_t ExtModeRequestFramer::failedValue() const { return mFailedValue; }

ExtModeRequestFramer::Result ExtModeRequestFramer::packetIsComplete() {
    // Loops so that one call moves through several stages when the bytes are already there.
    while (mReceiveBuffer.size() >= mExpectedLength) {
        // An expected length of 4 means framing is at rest, with the code still to read.
        if (mExpectedLength == 4) {
            mCurrentCode = readUint32(0);
            mStage = Stage::FixedPart;
            switch (mCurrentCode) {
                case EmptyCommand:
                    mCompleteSize = 4;
                    return Result::Complete;
                case ScopeRequest:
                    // The code plus eight 4-byte fields, the last of them the signal count.
                    mExpectedLength = 36;
                    break;
                case ValuesRequest:
                    mExpectedLength = 8;
                    break;
                default:
                    // The bytes stay buffered, and the caller decides what follows, such as
                    // calling reset().
                    mFailedValue = mCurrentCode;
                    return Result::UnknownCode;
            }
        } else if (mStage == Stage::FixedPart) {
            // The count ends the fixed part: at offset 32 for a scope request, 4 for a values
            // request.
            const std::uint64_t n = readUint32(static_cast<std::size_t>(mExpectedLength - 4));
            if (mCurrentCode == ScopeRequest && n == 0) {
                mCompleteSize = 36;
                rest();
                return Result::Complete;
            }
            // Three signals give 36 + 12 = 48 bytes; ten values give 8 + 80 = 88.
            mExpectedLength += (mCurrentCode == ScopeRequest ? 4 : 8) * n;
            if (mExpectedLength > kMaxRequestLength) {
                mFailedValue = mExpectedLength;
                return Result::ImplausibleLength;
            }
            mStage = Stage::VariablePart;
            // Known and within the limit now: spares copying a large request on every read.
            mReceiveBuffer.reserve(static_cast<std::size_t>(mExpectedLength));
        } else {
            mCompleteSize = static_cast<std::size_t>(mExpectedLength);
            rest();
            return Result::Complete;
        }
    }
    // Stage and expected length are kept, so the next append resumes where framing stopped.
    return Result::NeedMore;
}

std::uint32_t ExtModeRequestFramer::readUint32(std::size_t offset) const {
    std::uint32_t value = 0;
    std::memcpy(&value, mReceiveBuffer.data() + offset, sizeof(value));
    return value;
}

void ExtModeRequestFramer::rest() {
    mStage = Stage::FixedPart;
    mExpectedLength = 4;
}
