#pragma once

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <string>

// Runs the JSON reader over a host text into a handler, holding every text to
// what the library accepts: UTF-8 throughout, with no lone surrogate anywhere.
// The reader refuses an escaped high surrogate on its own but lets an escaped
// low one through as three bytes (ED B0 80 and the like) that are not UTF-8.
template <typename Handler>
class ExtModeTextParser {
public:
    explicit ExtModeTextParser(Handler& handler) : mHandler(handler) {}
    ExtModeTextParser(const ExtModeTextParser&) = delete;
    ExtModeTextParser& operator=(const ExtModeTextParser&) = delete;

    template <unsigned kFlags>
    bool parse(const std::string& json) {
        // The reader would take a zero byte for the end of the text; JSON has no place for one.
        if (json.find('\0') != std::string::npos) {
            mBadText = true;
            return false;
        }
        constexpr unsigned kValidated = kFlags | rapidjson::kParseValidateEncodingFlag;
        rapidjson::Reader reader;
        if (endsWithoutLeadByte(json)) {
            rapidjson::StringStream stream(json.c_str());
            mResult = reader.Parse<kValidated>(stream, *this);
        } else {
            rapidjson::MemoryStream bytes(json.data(), json.size());
            rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
            mResult = reader.Parse<kValidated>(stream, *this);
        }
        return !mResult.IsError();
    }

    // The handler stopped the reader: the text itself may be sound.
    bool stoppedByHandler() const { return mResult.Code() == rapidjson::kParseErrorTermination && !mBadText; }

    bool Null() { return mHandler.Null(); }
    bool Bool(bool value) { return mHandler.Bool(value); }
    bool Int(int value) { return mHandler.Int(value); }
    bool Uint(unsigned value) { return mHandler.Uint(value); }
    bool Int64(std::int64_t value) { return mHandler.Int64(value); }
    bool Uint64(std::uint64_t value) { return mHandler.Uint64(value); }
    bool Double(double value) { return mHandler.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return mHandler.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return wellFormed(text, length) && mHandler.String(text, length, copy);
    }
    bool StartObject() { return mHandler.StartObject(); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return wellFormed(text, length) && mHandler.Key(text, length, copy);
    }
    bool EndObject(rapidjson::SizeType count) { return mHandler.EndObject(count); }
    bool StartArray() { return mHandler.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return mHandler.EndArray(count); }

private:
    // The reader stops at the terminating zero, except while validating a
    // multi-byte sequence, whose lead byte makes it take all the bytes that
    // should follow: from a lead byte among the last three it would read past
    // the end. Such a text is read through a stream that checks its bounds,
    // at some cost in speed.
    static bool endsWithoutLeadByte(const std::string& json) {
        const std::size_t tail = json.size() < 3 ? 0 : json.size() - 3;
        for (std::size_t i = tail; i < json.size(); ++i) {
            if (static_cast<unsigned char>(json[i]) >= 0xC0u) {
                return false;
            }
        }
        return true;
    }

    // A surrogate encoded on its own starts ED A0 to ED BF; valid UTF-8 never does.
    bool wellFormed(const char* text, rapidjson::SizeType length) {
        const char* end = text + length;
        for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\xED', end - p))) != nullptr;
             ++p) {
            if (end - p > 1 && (static_cast<unsigned char>(p[1]) & 0xE0u) == 0xA0u) {
                mBadText = true;
                return false;
            }
        }
        return true;
    }

    Handler& mHandler;
    rapidjson::ParseResult mResult;
    // A zero byte or a lone surrogate.
    bool mBadText = false;
};
