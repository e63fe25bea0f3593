#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "SchemaNode.h"
#include "vuk/lua/json/Json.h"

namespace vuk::json {

// The checked copy of the schema and the nodes compiled from it, which
// point into it.
class JsonSchema_p {
public:
    JsonSchema_p() = default;
    JsonSchema_p(const JsonSchema_p&) = delete;
    JsonSchema_p& operator=(const JsonSchema_p&) = delete;

    Document mSource;
    std::deque<SchemaNode> mNodes;
    const SchemaNode* mRoot = nullptr;
};

}  // namespace vuk::json
