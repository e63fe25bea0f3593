/*
 * Builds the JSON text of MCP results with a streaming writer: tool results, resource contents,
 * prompt results and a one-message user array. Each builder writes into a fresh buffer and returns
 * its text. Caller-supplied JSON, such as structured tool output or prompt messages, is spliced in
 * verbatim through writeRaw.
 */
#include "ResultText.h"

#include "vuk/lua/log/Log.h"

namespace vuk::mcp {

// The explicit length keeps bytes after an embedded NUL, which a C-string overload would cut off.
void writeString(JsonWriter& writer, const std::string& value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// RawValue copies the text into the output unchecked, so the caller must pass complete, valid
// JSON.
void writeRaw(JsonWriter& writer, const std::string& json) {
    writer.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

// For example, toolResult("hi", nullptr, false) gives {"content":[{"type":"text","text":"hi"}]};
// the structuredContent and isError keys appear only when asked for.
std::string toolResult(const std::string& content, const std::string* structured, bool isError) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("content");
    writer.StartArray();
    writer.StartObject();
    writer.Key("type");
    writer.String("text");
    writer.Key("text");
    writeString(writer, content);
    writer.EndObject();
    writer.EndArray();
    if (structured) {
        writer.Key("structuredContent");
        writeRaw(writer, *structured);
    }
    if (isError) {
        writer.Key("isError");
        writer.Bool(true);
    }
    writer.EndObject();
    return textOf(buffer);
}

std::string toolError(const std::string& message) { return toolResult(message, nullptr, true); }

// Logged at Error level before being turned into an isError tool result.
std::string loggedToolError(const std::string& message) {
    vuk::log::write(vuk::log::Level::Error, message);
    return toolError(message);
}

std::string resourceResult(const std::string& uri, const std::string& mimeType, const char* field,
                           const std::string& content) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("contents");
    writer.StartArray();
    writer.StartObject();
    writer.Key("uri");
    writeString(writer, uri);
    // An empty mime type leaves the key out rather than sending "".
    if (!mimeType.empty()) {
        writer.Key("mimeType");
        writeString(writer, mimeType);
    }
    // The caller names the key, "text" or "blob", and content must already be base64 for a blob.
    writer.Key(field);
    writeString(writer, content);
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    return textOf(buffer);
}

std::string promptResult(const std::string& description, const std::string& messages) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    // An empty description is left out.
    if (!description.empty()) {
        writer.Key("description");
        writeString(writer, description);
    }
    writer.Key("messages");
    writeRaw(writer, messages);
    writer.EndObject();
    return textOf(buffer);
}

// The result is an array, ready to be passed as promptResult's messages.
std::string userMessage(const std::string& content) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartArray();
    writer.StartObject();
    writer.Key("role");
    writer.String("user");
    writer.Key("content");
    writer.StartObject();
    writer.Key("type");
    writer.String("text");
    writer.Key("text");
    writeString(writer, content);
    writer.EndObject();
    writer.EndObject();
    writer.EndArray();
    return textOf(buffer);
}

}  // namespace vuk::mcp
