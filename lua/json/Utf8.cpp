#include "vuk/lua/json/Utf8.h"

#include <rapidjson/encodings.h>

#include <cstring>

namespace vuk::json {
namespace {

// rapidjson's decoder reads as many continuation bytes as the first byte
// announces; past the end this stream gives zero bytes, which fail.
class BoundedStream {
public:
    using Ch = char;

    BoundedStream(const char* begin, const char* end) : mBegin(begin), mCurrent(begin), mEnd(end) {}
    Ch Peek() const { return mCurrent < mEnd ? *mCurrent : '\0'; }
    Ch Take() { return mCurrent < mEnd ? *mCurrent++ : '\0'; }
    size_t Tell() const { return static_cast<size_t>(mCurrent - mBegin); }

private:
    const char* mBegin;
    const char* mCurrent;
    const char* mEnd;
};

constexpr const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

size_t firstNonUtf8(const char* text, size_t length) {
    BoundedStream stream(text, text + length);
    for (size_t at = 0; at < length; at = stream.Tell()) {
        unsigned codepoint = 0;
        if (!rapidjson::UTF8<>::Decode(stream, &codepoint)) {
            return at;
        }
    }
    return length;
}

// Overlong forms are refused, so a zero code point is a zero byte.
bool isCleanUtf8(const char* text, size_t length, bool zeroAllowed) {
    return firstNonUtf8(text, length) == length && (zeroAllowed || !std::memchr(text, '\0', length));
}

std::string cleanUtf8(const char* text, size_t length) {
    std::string out;
    out.reserve(length + 8);
    size_t position = 0;
    while (position < length) {
        BoundedStream stream(text + position, text + length);
        unsigned codepoint = 0;
        if (rapidjson::UTF8<>::Decode(stream, &codepoint) && codepoint != 0) {
            out.append(text + position, stream.Tell());
            position += stream.Tell();
        } else {
            // A bad sequence costs one byte; what follows it is decoded afresh.
            out += kReplacement;
            ++position;
        }
    }
    return out;
}

}  // namespace vuk::json
