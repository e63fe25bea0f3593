#pragma once

#include <rapidjson/rapidjson.h>

#include <cstdint>

#include "vuk/lua/json/JsonError.h"

namespace vuk::json {

constexpr int kMaxDepth = 100;

// Passes rapidjson events on to a handler and stops them, with the depth
// message, as soon as a value would lie deeper than kMaxDepth levels (every
// array or object level and the scalar at the bottom count one). Stopping
// there also bounds the reader's recursion on hostile input.
template <typename Handler>
class JsonDepthGuard {
public:
    using Ch = char;

    JsonDepthGuard(Handler& handler, Error& error) : mHandler(handler), mError(error) {}

    bool Null() { return admit() && mHandler.Null(); }
    bool Bool(bool b) { return admit() && mHandler.Bool(b); }
    bool Int(int i) { return admit() && mHandler.Int(i); }
    bool Uint(unsigned u) { return admit() && mHandler.Uint(u); }
    bool Int64(int64_t i) { return admit() && mHandler.Int64(i); }
    bool Uint64(uint64_t u) { return admit() && mHandler.Uint64(u); }
    bool Double(double d) { return admit() && mHandler.Double(d); }
    bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) {
        return admit() && mHandler.RawNumber(s, n, copy);
    }
    bool String(const Ch* s, rapidjson::SizeType n, bool copy) {
        return admit() && mHandler.String(s, n, copy);
    }
    bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return mHandler.Key(s, n, copy); }
    bool StartObject() { return enter() && mHandler.StartObject(); }
    bool EndObject(rapidjson::SizeType count) {
        --mLevel;
        return mHandler.EndObject(count);
    }
    bool StartArray() { return enter() && mHandler.StartArray(); }
    bool EndArray(rapidjson::SizeType count) {
        --mLevel;
        return mHandler.EndArray(count);
    }

private:
    bool admit() {
        if (mLevel < kMaxDepth) {
            return true;
        }
        return mError.set("nested too deeply (over %d levels)", kMaxDepth);
    }
    bool enter() {
        if (!admit()) {
            return false;
        }
        ++mLevel;
        return true;
    }

    Handler& mHandler;
    Error& mError;
    int mLevel = 0;
};

}  // namespace vuk::json
