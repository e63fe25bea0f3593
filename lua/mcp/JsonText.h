#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <string>

// Reading and writing the rapidjson values of messages.
namespace vuk::mcp {

std::string compact(const rapidjson::Value& value);
std::string textOf(const rapidjson::StringBuffer& buffer);
std::string stringOf(const rapidjson::Value& value);
// The member of an object, or nullptr (also when there is no object).
const rapidjson::Value* memberOf(const rapidjson::Value* object, const std::string& name);

}  // namespace vuk::mcp
