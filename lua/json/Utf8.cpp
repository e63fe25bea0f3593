#include "vuk/lua/json/Utf8.h"

#include <rapidjson/encodings.h>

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

bool isCleanUtf8(const char* text, size_t length, bool zeroAllowed) {
    BoundedStream stream(text, text + length);
    while (stream.Tell() < length) {
        unsigned codepoint = 0;
        if (!rapidjson::UTF8<>::Decode(stream, &codepoint)) return false;
        if (codepoint == 0 && !zeroAllowed) return false;
    }
    return true;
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
