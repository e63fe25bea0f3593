#include "Message.h"

#include <rapidjson/reader.h>

#include <cstring>
#include <string>

#include "JsonText.h"
#include "vuk/lua/json/JsonDepthGuard.h"

namespace vuk::mcp {
namespace {

// The reader takes this stream by reference (no local copy), so when a
// number's event arrives the stream stands just after the number's text.
class LineStream {
public:
    using Ch = char;

    explicit LineStream(const char* begin) : mBegin(begin), mCurrent(begin) {}

    Ch Peek() const { return *mCurrent; }
    Ch Take() { return *mCurrent++; }
    size_t Tell() const { return static_cast<size_t>(mCurrent - mBegin); }
    const char* begin() const { return mBegin; }

    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    const char* mBegin;
    const char* mCurrent;
};

bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Passes every event on and takes the first "id" member of the top-level
// object as it goes; a number id keeps its text from the line.
template <typename Handler>
class IdCapture {
public:
    using Ch = char;

    IdCapture(Handler& handler, const LineStream& stream, RequestId& id)
        : mHandler(handler), mStream(stream), mId(id) {}

    bool Null() { return take(json::Value()) && mHandler.Null(); }
    bool Bool(bool b) { return take(json::Value(b)) && mHandler.Bool(b); }
    bool Int(int i) { return takeNumber(json::Value(i)) && mHandler.Int(i); }
    bool Uint(unsigned u) { return takeNumber(json::Value(u)) && mHandler.Uint(u); }
    bool Int64(int64_t i) { return takeNumber(json::Value(i)) && mHandler.Int64(i); }
    bool Uint64(uint64_t u) { return takeNumber(json::Value(u)) && mHandler.Uint64(u); }
    bool Double(double d) { return takeNumber(json::Value(d)) && mHandler.Double(d); }
    bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) { return mHandler.RawNumber(s, n, copy); }
    bool String(const Ch* s, rapidjson::SizeType n, bool copy) {
        return take(json::Value(rapidjson::StringRef(s, n))) && mHandler.String(s, n, copy);
    }
    bool Key(const Ch* s, rapidjson::SizeType n, bool copy) {
        mIdNext = !mSeen && mLevel == 1 && n == 2 && std::memcmp(s, "id", 2) == 0;
        return mHandler.Key(s, n, copy);
    }
    bool StartObject() {
        take(json::Value(rapidjson::kObjectType));
        ++mLevel;
        return mHandler.StartObject();
    }
    bool EndObject(rapidjson::SizeType count) {
        --mLevel;
        return mHandler.EndObject(count);
    }
    bool StartArray() {
        take(json::Value(rapidjson::kArrayType));
        ++mLevel;
        return mHandler.StartArray();
    }
    bool EndArray(rapidjson::SizeType count) {
        --mLevel;
        return mHandler.EndArray(count);
    }

private:
    bool take(const json::Value& value, const std::string& raw = std::string()) {
        if (mIdNext) {
            mId = RequestId::fromValue(&value, raw);
            mSeen = true;
            mIdNext = false;
        }
        return true;
    }
    bool takeNumber(const json::Value& value) {
        if (!mIdNext) return true;
        size_t end = mStream.Tell();
        size_t begin = end;
        while (begin > 0 && isNumberChar(mStream.begin()[begin - 1])) --begin;
        return take(value, std::string(mStream.begin() + begin, end - begin));
    }

    Handler& mHandler;
    const LineStream& mStream;
    RequestId& mId;
    int mLevel = 0;
    bool mIdNext = false;
    bool mSeen = false;
};

bool startsWithBom(const char* text, size_t length) {
    return length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0;
}

size_t poolChunkFor(size_t length) { return 2 * length + 256; }

}  // namespace

Message::Message(size_t length) : mAllocator(poolChunkFor(length)), mDocument(&mAllocator), mSize(length) {}

Message::Status Message::parse(const char* text, size_t length) {
    size_t skipped = startsWithBom(text, length) ? 3 : 0;
    LineStream stream(text + skipped);
    json::Error error;
    bool parsed = false;
    auto generate = [&](json::Document& document) {
        json::JsonDepthGuard<json::Document> guard(document, error);
        IdCapture<json::JsonDepthGuard<json::Document>> capture(guard, stream, mId);
        rapidjson::Reader reader;
        parsed = !reader.Parse<rapidjson::kParseFullPrecisionFlag>(stream, capture).IsError();
        return parsed;
    };
    mDocument.Populate(generate);
    if (!parsed) return error.empty() ? Status::NotJson : Status::TooDeep;
    // The reader ends at a zero byte; anything after it is not one value.
    if (stream.Tell() + skipped < length) return Status::NotJson;
    if (mDocument.IsArray()) return Status::Batch;
    return mDocument.IsObject() ? Status::Ok : Status::NotObject;
}

const char* Message::method() const {
    const json::Value* value = member("method");
    return value && value->IsString() ? value->GetString() : nullptr;
}

const json::Value* Message::member(const char* name) const { return memberOf(&mDocument, name); }

}  // namespace vuk::mcp
