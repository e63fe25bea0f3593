/*
 * Turns the JSON module's values and buffers into std::string and looks up object members by name.
 * compact writes a value without whitespace. memberOf and objectMember return nullptr instead of
 * failing when there is no object or no such member.
 */
#include "JsonText.h"

namespace vuk::mcp {

std::string compact(const json::Value& value) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    value.Accept(writer);
    return textOf(buffer);
}

std::string textOf(const json::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string stringOf(const json::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

const json::Value* memberOf(const json::Value* object, const std::string& name) {
    if (!object || !object->IsObject()) {
        return nullptr;
    }
    // The key only borrows name's bytes, which stay alive for the whole search.
    json::Value key(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    auto found = object->FindMember(key);
    return found == object->MemberEnd() ? nullptr : &found->value;
}

const json::Value* objectMember(const json::Value* object, const char* name) {
    const json::Value* value = memberOf(object, name);
    return value && value->IsObject() ? value : nullptr;
}

}  // namespace vuk::mcp
