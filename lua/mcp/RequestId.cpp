/*
 * Builds RequestId values from a message's id member. Null, string and number ids each get a kind;
 * strings and numbers also get a lookup key and the JSON text to echo back.
 */
#include "RequestId.h"

#include "JsonText.h"

namespace vuk::mcp {

RequestId RequestId::fromValue(const json::Value* value, const std::string& rawNumber) {
    RequestId id;
    if (!value) {
        return id;
    }
    if (value->IsNull()) {
        id.mKind = Kind::Null;
    } else if (value->IsString() || value->IsNumber()) {
        id.mKind = value->IsString() ? Kind::String : Kind::Number;
        id.mKey = keyOf(*value);
        // For a number the raw text wins when given, so 1.0 echoes as 1.0 while its key comes from
        // the parsed value.
        id.mJson = id.mKind == Kind::Number && !rawNumber.empty() ? rawNumber : compact(*value);
    } else {
        id.mKind = Kind::Invalid;
    }
    return id;
}

RequestId RequestId::fromString(const std::string& text) {
    json::Value value(rapidjson::StringRef(text.data(), static_cast<rapidjson::SizeType>(text.size())));
    return fromValue(&value, "");
}

std::string RequestId::keyOf(const json::Value& value) {
    if (value.IsString()) {
        return "s:" + stringOf(value);
    }
    if (value.IsNumber()) {
        return "n:" + compact(value);
    }
    return "";
}

}  // namespace vuk::mcp
