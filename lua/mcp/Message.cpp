/*
 * Scans one JSON line with a streaming reader that builds nothing and picks out the routing
 * members as events pass. LineStream feeds the reader and lets HeadCapture look back at a number's
 * text. HeadCapture records the first top-level id, the method, jsonrpc, and whether there is a
 * result or error. A depth guard bounds nesting. scan runs scanText once; when a number overflows
 * double range, it rescans a copy with that number blanked, up to eight times. parse later builds
 * the document in the pool and frees the text.
 */
#include "Message.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "JsonText.h"
#include "vuk/lua/json/JsonDepthGuard.h"

namespace vuk::mcp {
namespace {

// The same flags serve scan and parse; full precision keeps parsed doubles exact to their text.
constexpr unsigned kParseFlags = rapidjson::kParseFullPrecisionFlag;
// Numbers beyond double range blanked out while looking for the id; past
// this many the id stays as found so far.
constexpr size_t kMaxBlankedNumbers = 8;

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

// Passes every event on and takes the top-level members that route the
// message as it goes: the first "id" (a number keeps its text from the
// line), "method", "jsonrpc", and whether "result" or "error" is there.
template <typename Handler>
class HeadCapture {
public:
    using Ch = char;
    enum class Member { None, Id, Method, Version };

    HeadCapture(Handler& handler, const LineStream& stream, Message::Head& head)
        : mHandler(handler), mStream(stream), mHead(head) {}

    bool Null() { return take(json::Value()) && mHandler.Null(); }
    bool Bool(bool b) { return take(json::Value(b)) && mHandler.Bool(b); }
    bool Int(int i) { return takeNumber(json::Value(i)) && mHandler.Int(i); }
    bool Uint(unsigned u) { return takeNumber(json::Value(u)) && mHandler.Uint(u); }
    bool Int64(int64_t i) { return takeNumber(json::Value(i)) && mHandler.Int64(i); }
    bool Uint64(uint64_t u) { return takeNumber(json::Value(u)) && mHandler.Uint64(u); }
    bool Double(double d) { return takeNumber(json::Value(d)) && mHandler.Double(d); }
    bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) { return mHandler.RawNumber(s, n, copy); }
    bool String(const Ch* s, rapidjson::SizeType n, bool copy) {
        if (mNext == Member::Method) {
            mHead.method.assign(s, n);
        }
        if (mNext == Member::Version) {
            // Only the exact three bytes 2.0 count, so "2" or "2.00" leaves version2 false.
            mHead.version2 = n == 3 && std::memcmp(s, "2.0", 3) == 0;
        }
        // take marks a pending method as Other, so the String kind must be set after take returns.
        bool isMethod = mNext == Member::Method;
        take(json::Value(rapidjson::StringRef(s, n)));
        if (isMethod) {
            mHead.methodKind = Message::MethodKind::String;
        }
        return mHandler.String(s, n, copy);
    }
    bool Key(const Ch* s, rapidjson::SizeType n, bool copy) {
        mNext = Member::None;
        // mLevel is 1 only inside the top-level object, so keys of nested objects never route the
        // message.
        if (mLevel == 1) {
            std::string key(s, n);
            // A repeated id key is ignored, while a repeated method or jsonrpc overwrites what
            // came before.
            if (key == "id" && !mIdSeen) {
                mNext = Member::Id;
            }
            if (key == "method") {
                mNext = Member::Method;
            }
            if (key == "jsonrpc") {
                mNext = Member::Version;
            }
            if (key == "result" || key == "error") {
                mHead.hasOutcome = true;
            }
        }
        return mHandler.Key(s, n, copy);
    }
    bool StartObject() {
        // A container as a member's value consumes the pending member: an object or array id
        // becomes Invalid, and such a method becomes Other.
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
    bool take(const json::Value& value, const std::string& raw = std::string(), size_t offset = 0) {
        if (mNext == Member::Id) {
            mHead.id = RequestId::fromValue(&value, raw);
            mHead.idOffset = offset;
            mIdSeen = true;
        }
        if (mNext == Member::Method) {
            mHead.methodKind = Message::MethodKind::Other;
        }
        if (mNext == Member::Version && !value.IsString()) {
            mHead.version2 = false;
        }
        mNext = Member::None;
        return true;
    }
    bool takeNumber(const json::Value& value) {
        if (mNext != Member::Id) {
            return take(value);
        }
        // The stream stands just after the number, so walking back over number characters finds
        // its text. For {"id":1.50} the end is 10 and begin walks back to 6, giving "1.50" at
        // offset 6.
        size_t end = mStream.Tell();
        size_t begin = end;
        while (begin > 0 && isNumberChar(mStream.begin()[begin - 1])) {
            --begin;
        }
        return take(value, std::string(mStream.begin() + begin, end - begin), begin);
    }

    Handler& mHandler;
    const LineStream& mStream;
    Message::Head& mHead;
    int mLevel = 0;
    Member mNext = Member::None;
    bool mIdSeen = false;
};

bool startsWithBom(const std::string& text) { return text.compare(0, 3, "\xEF\xBB\xBF") == 0; }

// The pool's chunk size, e.g. 1,256 bytes for a 500-byte line.
size_t poolChunkFor(size_t length) { return 2 * length + 256; }

// Turns the number at offset into "0" and spaces, so a scan can go past it.
void blankNumber(std::string& text, size_t offset) {
    if (offset >= text.size()) {
        return;
    }
    // For "1e999," at offset 0 the text becomes "0    ," with the same length, so the offsets
    // found so far stay valid.
    text[offset] = '0';
    for (size_t i = offset + 1; i < text.size() && isNumberChar(text[i]); ++i) {
        text[i] = ' ';
    }
}

}  // namespace

Message::Message(std::string text)
    : mText(std::move(text)), mSize(mText.size()), mAllocator(poolChunkFor(mSize)), mDocument(&mAllocator) {}

Message::Status Message::scan() {
    size_t errorOffset = 0;
    Status status = scanText(mText, errorOffset);
    if (status != Status::OutOfRange) {
        return status;
    }
    // Look on for the id past such numbers; one that was blanked is no id.
    std::string copy = mText;
    std::vector<size_t> blanked;
    // Each pass blanks the number where the last pass stopped and scans again, so an id after
    // several such numbers is still found; the copy keeps mText intact for parse.
    for (Status again = status; again == Status::OutOfRange && blanked.size() < kMaxBlankedNumbers;) {
        blanked.push_back(errorOffset);
        blankNumber(copy, errorOffset);
        again = scanText(copy, errorOffset);
    }
    // An id that was itself an overflowing number has its offset among the blanked ones and was
    // read as 0, so it is dropped back to Absent.
    if (std::find(blanked.begin(), blanked.end(), mIdOffset) != blanked.end()) {
        mId = RequestId();
    }
    return status;
}

Message::Status Message::scanText(const std::string& text, size_t& errorOffset) {
    size_t skipped = startsWithBom(text) ? 3 : 0;
    LineStream stream(text.c_str() + skipped);
    Head head;
    json::Error error;
    rapidjson::BaseReaderHandler<> sink;
    // The depth guard fills error when nesting passes the limit; that, not the reader's code,
    // tells TooDeep from NotJson.
    json::JsonDepthGuard<rapidjson::BaseReaderHandler<>> guard(sink, error);
    HeadCapture<json::JsonDepthGuard<rapidjson::BaseReaderHandler<>>> capture(guard, stream, head);
    rapidjson::Reader reader;
    rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, capture);
    // The head is kept even when the parse fails, so members that came before the error still
    // route the message.
    mId = head.id;
    mIdOffset = head.idOffset + skipped;
    mMethodKind = head.methodKind;
    mMethod = std::move(head.method);
    mVersion2 = head.version2;
    mHasOutcome = head.hasOutcome;
    errorOffset = result.Offset() + skipped;
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
        return Status::OutOfRange;
    }
    if (result.IsError()) {
        return error.empty() ? Status::NotJson : Status::TooDeep;
    }
    // The reader ends at a zero byte; anything after it is not one value.
    if (stream.Tell() + skipped < text.size()) {
        return Status::NotJson;
    }
    // The parse succeeded, so some non-whitespace character exists and find_first_not_of cannot
    // return npos here.
    char first = text[text.find_first_not_of(" \t\r\n", skipped)];
    if (first == '[') {
        return Status::Batch;
    }
    return first == '{' ? Status::Ok : Status::NotObject;
}

void Message::parse() {
    size_t skipped = startsWithBom(mText) ? 3 : 0;
    mDocument.Parse<kParseFlags>(mText.c_str() + skipped, mText.size() - skipped);
    // Swapping with an empty string releases the text's memory, which clear alone may keep.
    std::string().swap(mText);
}

const json::Value* Message::member(const char* name) const { return memberOf(&mDocument, name); }

}  // namespace vuk::mcp
