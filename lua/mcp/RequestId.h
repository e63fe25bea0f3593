#pragma once

#include <string>

#include "JsonText.h"

namespace vuk::mcp {

// The id of an incoming message. A number keeps the text it came with, so a
// reply carries it back unchanged (7.9 stays 7.9, an integer wider than 64
// bits is not cut); the key that finds the request again is built from the
// value, so another spelling of the same number names the same request.
class RequestId {
public:
    enum class Kind { Absent, Null, Number, String, Invalid };

    RequestId() = default;
    // value: the message's "id" member, or null when there is none; rawNumber:
    // the number's text as it came.
    static RequestId fromValue(const json::Value* value, const std::string& rawNumber);
    static RequestId fromString(const std::string& text);
    // "s:" and the text for a string, "n:" and the number for a number,
    // empty for anything else.
    static std::string keyOf(const json::Value& value);

    Kind kind() const { return mKind; }
    bool isRequest() const { return mKind == Kind::Number || mKind == Kind::String; }
    const std::string& key() const { return mKey; }
    // The JSON text written back: the id itself for a request, otherwise null.
    const std::string& json() const { return mJson; }

private:
    Kind mKind = Kind::Absent;
    std::string mKey;
    std::string mJson = "null";
};

}  // namespace vuk::mcp
