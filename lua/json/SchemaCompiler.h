#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "SchemaNode.h"
#include "vuk/lua/json/Json.h"

namespace vuk::json {

// Compiles a schema that SchemaChecker accepted into nodes: one for each
// schema object reachable from the root, a $ref standing for the node of
// its target. Schemas are compiled from a work list, so neither deep nesting
// nor a recursive schema deepens the stack.
class SchemaCompiler {
public:
    SchemaCompiler(const Document& root, std::deque<SchemaNode>& nodes);
    SchemaCompiler(const SchemaCompiler&) = delete;
    SchemaCompiler& operator=(const SchemaCompiler&) = delete;

    // The root's node; every node made goes into nodes, where it stays put.
    const SchemaNode* compile();

private:
    struct Pending {
        SchemaNode* node;
        const Value* schema;
    };

    const SchemaNode* nodeFor(const Value& schema, const SchemaNode::Place& place);
    std::vector<const SchemaNode*> nodesFor(const Value& schemas, SchemaNode& parent, const char* keyword);
    void fill(SchemaNode& node, const Value& schema);
    void fillKeyword(SchemaNode& node, const Value& name, const Value& value);
    void fillContainerKeyword(SchemaNode& node, const Value& name, const Value& value);
    void fillProperties(SchemaNode& node, const Value& properties);
    void fillPatterns(SchemaNode& node, const Value& patterns);
    void fillDependencies(SchemaNode& node, const Value& dependencies);
    void fillRequired(SchemaNode& node, const Value& required);
    void fillItems(SchemaNode& node, const Value& items);
    void fillEnum(SchemaNode& node, const Value& values);

    const Document& mRoot;
    std::deque<SchemaNode>& mNodes;
    std::unordered_map<const Value*, const SchemaNode*> mMade;
    std::vector<Pending> mPending;
};

}  // namespace vuk::json
