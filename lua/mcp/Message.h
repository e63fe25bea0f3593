#pragma once

#include <cstddef>

#include "JsonText.h"
#include "RequestId.h"

namespace vuk::mcp {

// One line from the client, parsed. Its memory comes from a pool sized for
// the line, so a small message costs little while it waits in the queue.
class Message {
public:
    enum class Status { Ok, NotJson, TooDeep, Batch, NotObject };

    explicit Message(size_t length);
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // Parses the line (its line feed removed) with the JSON module's reader
    // settings and depth limit; the parser stops at the limit instead of
    // recursing further. The id is known even for a message that is too deep
    // when it came before the nesting.
    Status parse(const char* text, size_t length);

    const RequestId& id() const { return mId; }
    size_t size() const { return mSize; }
    // The string method, or nullptr.
    const char* method() const;
    // The member of the top-level object, or nullptr.
    const json::Value* member(const char* name) const;

private:
    rapidjson::MemoryPoolAllocator<json::JsonAllocator> mAllocator;
    json::Document mDocument;
    RequestId mId;
    size_t mSize;
};

}  // namespace vuk::mcp
