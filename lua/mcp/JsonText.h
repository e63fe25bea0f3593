#pragma once

#include <rapidjson/writer.h>

#include <string>

#include "vuk/lua/json/Json.h"

// Reading and writing the JSON values of messages, with the JSON module's
// types (whose allocations throw std::bad_alloc when memory runs out).
namespace vuk::mcp {

using JsonWriter = rapidjson::Writer<json::StringBuffer>;

std::string compact(const json::Value& value);
std::string textOf(const json::StringBuffer& buffer);
std::string stringOf(const json::Value& value);
// The member of an object, or nullptr (also when there is no object).
const json::Value* memberOf(const json::Value* object, const std::string& name);
// The member when it is an object, or nullptr.
const json::Value* objectMember(const json::Value* object, const char* name);

}  // namespace vuk::mcp
