#pragma once

#include <string>

// How a resource's file reaches the client.
namespace vuk::mcp {

bool readWholeFile(const std::string& path, std::string& out);
// Text unless the type is set and names neither text nor a JSON, XML or
// JavaScript format.
bool sentAsBlob(const std::string& mimeType);
// Standard alphabet, "=" padding, no line breaks.
std::string base64(const std::string& data);

}  // namespace vuk::mcp
