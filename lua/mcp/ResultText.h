#pragma once

#include <string>

#include "JsonText.h"

// The result objects the server builds for tools, resources and prompts.
namespace vuk::mcp {

void writeString(JsonWriter& writer, const std::string& value);
void writeRaw(JsonWriter& writer, const std::string& json);

// {"content":[{"type":"text","text":T}]} with structuredContent or isError.
std::string toolResult(const std::string& content, const std::string* structured, bool isError);
std::string toolError(const std::string& message);
// A failure of ours inside a tool: the client gets it as the tool's error
// result, the log records it.
std::string loggedToolError(const std::string& message);
// field: "text" or "blob".
std::string resourceResult(const std::string& uri, const std::string& mimeType, const char* field,
                           const std::string& content);
// messages: JSON text of the array.
std::string promptResult(const std::string& description, const std::string& messages);
// One user message with the text.
std::string userMessage(const std::string& content);

}  // namespace vuk::mcp
