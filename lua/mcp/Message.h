#pragma once

#include <cstddef>
#include <string>

#include "JsonText.h"
#include "RequestId.h"

namespace vuk::mcp {

// One line from the client. The reader thread scans it without building
// anything and learns what it needs to route it (id, method, version, reply
// members); only the text waits in the queue, and the document is built on
// the Lua thread when the message is taken. Its memory comes from a pool
// sized for the line.
class Message {
public:
    enum class Status { Ok, NotJson, TooDeep, OutOfRange, Batch, NotObject };

    // text: the line, its line feed removed.
    explicit Message(std::string text);
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // Checks the line with the JSON module's reader settings and depth limit
    // (the scan stops at the limit instead of recursing further). The id is
    // known even for a message that is too deep when it came before the
    // nesting, and for one with a number beyond double range anywhere.
    Status scan();
    // Builds the document of a scanned line and lets its text go.
    void parse();

    const RequestId& id() const { return mId; }
    // The length of the line as it came.
    size_t size() const { return mSize; }
    // What the scan found at the top level.
    bool hasMethod() const { return mMethodKind != MethodKind::Absent; }
    // The string method, or nullptr.
    const char* method() const { return mMethodKind == MethodKind::String ? mMethod.c_str() : nullptr; }
    bool isVersion2() const { return mVersion2; }
    bool hasResultOrError() const { return mHasOutcome; }
    // The member of the top-level object, or nullptr; once parsed.
    const json::Value* member(const char* name) const;

    enum class MethodKind { Absent, String, Other };
    // Filled in by the scan.
    struct Head {
        RequestId id;
        size_t idOffset = 0;
        MethodKind methodKind = MethodKind::Absent;
        std::string method;
        bool version2 = false;
        bool hasOutcome = false;
    };

private:
    Status scanText(const std::string& text, size_t& errorOffset);

    std::string mText;
    size_t mSize;
    rapidjson::MemoryPoolAllocator<json::JsonAllocator> mAllocator;
    json::Document mDocument;
    RequestId mId;
    size_t mIdOffset = 0;
    MethodKind mMethodKind = MethodKind::Absent;
    std::string mMethod;
    bool mVersion2 = false;
    bool mHasOutcome = false;
};

}  // namespace vuk::mcp
