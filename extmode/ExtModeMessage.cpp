/*
 * Keeps a message as its raw payload bytes: the push calls append native-order fields at the end,
 * popData takes bytes off the front, and getType reads the leading 32-bit code. fromJson tries a
 * streaming reader first and falls back to a whole-document reader only when the stream reader
 * asks for it.
 */
#include "ExtModeMessage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ExtModeJsonReader.h"
#include "ExtModeJsonStreamReader.h"
#include "ExtModeJsonWriter.h"
#include "ExtModePayloadBuilder.h"

namespace {

// Resized and copied rather than inserted: GCC 12 at -O3 takes the insert of a
// few bytes into a fresh vector for an overflow (-Wstringop-overflow).
template <typename T>
std::size_t append(std::vector<char>& payload, T value) {
    const std::size_t end = payload.size();
    payload.resize(end + sizeof(T));
    std::memcpy(payload.data() + end, &value, sizeof(T));
    return sizeof(T);
}

}  // namespace

ExtModeMessage::ExtModeMessage() = default;

ExtModeMessage::ExtModeMessage(const std::vector<char>& bytes) : mPayload(bytes) {}

ExtModeMessage::~ExtModeMessage() = default;

int ExtModeMessage::getType() const {
    // A payload shorter than 4 bytes, such as a fresh message, reads as Disconnected.
    std::int32_t code = Disconnected;
    if (mPayload.size() >= sizeof(code)) {
        std::memcpy(&code, mPayload.data(), sizeof(code));
    }
    return code;
}

// Narrowed to std::int32_t, so the field is 4 bytes wide.
std::size_t ExtModeMessage::pushInt(int value) { return append<std::int32_t>(mPayload, value); }

std::size_t ExtModeMessage::pushFloat(float value) { return append(mPayload, value); }

std::size_t ExtModeMessage::pushDouble(double value) { return append(mPayload, value); }

std::size_t ExtModeMessage::pushData(const char* data, std::size_t count) {
    mPayload.insert(mPayload.end(), data, data + count);
    return count;
}

std::size_t ExtModeMessage::popData(char* destination, std::size_t maximum) {
    // Capped at what is there: asking for 10 of 6 bytes copies 6 and empties the payload.
    const std::size_t count = std::min(maximum, mPayload.size());
    std::copy_n(mPayload.begin(), count, destination);
    mPayload.erase(mPayload.begin(), mPayload.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

std::size_t ExtModeMessage::available() const { return mPayload.size(); }

void ExtModeMessage::clear() { mPayload.clear(); }

const std::vector<char>& ExtModeMessage::data() const { return mPayload; }

bool ExtModeMessage::toJson(std::string& json) const {
    return ExtModeJsonWriter(mPayload).write(getType(), json);
}

bool ExtModeMessage::fromJson(const std::string& json) {
    ExtModePayloadBuilder payload;
    switch (ExtModeJsonStreamReader(payload).read(json)) {
        case ExtModeJsonStreamReader::Result::Converted:
            mPayload = payload.bytes();
            return true;
        case ExtModeJsonStreamReader::Result::Refused:
            return false;
        case ExtModeJsonStreamReader::Result::NeedsDocument:
            break;
    }
    // Drops any bytes the stream reader put in before it gave up.
    payload.clear();
    const ExtModeJsonReader::Result result = ExtModeJsonReader(payload).read(json);
    // The payload is replaced for every result but Refused, though only Converted returns true.
    if (result != ExtModeJsonReader::Result::Refused) {
        mPayload = payload.bytes();
    }
    return result == ExtModeJsonReader::Result::Converted;
}
