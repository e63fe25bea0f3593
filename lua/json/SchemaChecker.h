#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "vuk/lua/json/Json.h"

namespace vuk::json {

// Walks a draft-04 schema before SchemaCompiler compiles it, and refuses with
// a message that names the keyword what it cannot compile or would get
// wrong: a $ref that leads back to itself, points nowhere or to another
// document, a boolean where a subschema belongs, a keyword of the wrong type
// or of a later draft, a pattern the regex engine would read differently.
// It also bounds the subschemas applied to one value, in count and nesting,
// and refuses schemas that apply themselves to the same value without end:
// validation recurses through them.
class SchemaChecker {
public:
    SchemaChecker(const Document& root, Error& error);
    SchemaChecker(const SchemaChecker&) = delete;
    SchemaChecker& operator=(const SchemaChecker&) = delete;

    bool check();

private:
    struct Applied {
        const Value* schema;
        const char* keyword;
    };
    // A schema object and the subschemas it applies to the same value (or,
    // for a $ref, the schema it stands for).
    struct Node {
        std::string location;
        std::vector<Applied> applied;
        bool reference = false;
        int mark = 0;
        int count = 0;
        int depth = 0;
    };
    struct Pending {
        const Value* schema;
        std::string location;
        bool scoped;
    };
    bool checkChain(const Value& object, const std::string& location);
    bool checkSchema(const Value& schema, const std::string& location, bool scoped);
    bool checkKeyword(const Value::Member& member, const std::string& location, bool scoped, Node& node);
    bool checkReference(const Value& reference, const std::string& location, bool scoped, Node& node);
    bool checkSubschema(const char* keyword, const std::string& location, const Value& value,
                        const std::string& place, bool scoped);
    bool checkSchemas(const char* keyword, const std::string& location, const Value& value,
                      const std::string& place, bool scoped, Node* applying);
    bool checkPatterns(const std::string& location, const Value& properties, const std::string& place,
                       bool scoped);
    bool checkPattern(const char* keyword, const Value& pattern, const std::string& location);
    bool checkApplied();
    bool finishNode(Node& node);
    bool scopedAt(const Pointer& pointer) const;
    bool fail(const char* keyword, const std::string& location, const std::string& detail);

    const Document& mRoot;
    Error& mError;
    std::unordered_map<const Value*, Node> mNodes;
    std::vector<Pending> mPending;
};

}  // namespace vuk::json
