#include "JsonText.h"

#include <rapidjson/writer.h>

namespace vuk::mcp {

std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return textOf(buffer);
}

std::string textOf(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string stringOf(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

const rapidjson::Value* memberOf(const rapidjson::Value* object, const std::string& name) {
    if (!object || !object->IsObject()) return nullptr;
    rapidjson::Value key(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    auto found = object->FindMember(key);
    return found == object->MemberEnd() ? nullptr : &found->value;
}

}  // namespace vuk::mcp
