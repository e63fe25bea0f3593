#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "vuk/lua/json/Json.h"

namespace vuk::json {

// Walks a draft-04 schema before rapidjson compiles it. rapidjson crashes on
// some schemas (a $ref that leads back to itself, a boolean where a subschema
// belongs, a 'patternProperties' that is no object) and quietly accepts every
// value against others (a missing or remote $ref, a keyword of the wrong type
// or of a later draft, a pattern its regex engine drops); the walk refuses
// both kinds with a message that names the keyword. Forms that rapidjson gets
// wrong are rewritten into equivalent ones it gets right: patterns that match
// every string, and 'additionalProperties' beside 'patternProperties'.
class SchemaChecker {
public:
    SchemaChecker(Document& root, Error& error);
    SchemaChecker(const SchemaChecker&) = delete;
    SchemaChecker& operator=(const SchemaChecker&) = delete;

    bool check();

private:
    struct Applied {
        const Value* schema;
        const char* keyword;
    };
    // A schema object and the subschemas rapidjson applies to the same value
    // (or, for a $ref, the schema it stands for).
    struct Node {
        std::string location;
        std::vector<Applied> applied;
        bool reference = false;
        int mark = 0;
        int count = 0;
        int depth = 0;
    };
    struct Pending {
        Value* schema;
        std::string location;
        bool scoped;
    };
    enum class Rewrite { AnyValue, AnyName, NoValue };
    struct Edit {
        Value* value;
        Rewrite rewrite;
    };
    // A schema whose 'additionalProperties' schema at location moves.
    struct Split {
        Value* schema;
        std::string location;
    };

    bool checkCompilable(Value& value, const std::string& location);
    bool checkChain(const Value& object, const std::string& location);
    bool checkSchema(Value& schema, const std::string& location, bool scoped);
    bool checkKeyword(Value::Member& member, const std::string& location, bool scoped, Node& node);
    bool checkReference(const Value& reference, const std::string& location, bool scoped, Node& node);
    bool checkSubschema(const char* keyword, const std::string& location, Value& value,
                        const std::string& place, bool scoped);
    bool checkSchemas(const char* keyword, const std::string& location, Value& value,
                      const std::string& place, bool scoped, Node* applying);
    bool checkPatterns(const std::string& location, Value& properties, const std::string& place, bool scoped);
    bool checkAdditional(Value& schema, const std::string& location);
    bool checkPattern(const char* keyword, Value& pattern, const std::string& location, bool name);
    bool checkApplied();
    bool finishNode(Node& node);
    bool scopedAt(const Pointer& pointer) const;
    bool fail(const char* keyword, const std::string& location, const std::string& detail);

    void edit(const Edit& edit);
    void split(Value& schema);
    void addEmptySchemas(Value& schema, const char* keyword, Value& into);

    Document& mRoot;
    Error& mError;
    std::unordered_map<const Value*, Node> mNodes;
    std::vector<Pending> mPending;
    std::vector<Edit> mEdits;
    std::vector<Split> mSplits;
    std::vector<std::string> mTargets;  // where every "#..." reference leads
};

}  // namespace vuk::json
