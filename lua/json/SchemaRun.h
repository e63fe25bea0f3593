#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "SchemaNode.h"
#include "vuk/lua/json/JsonSchema.h"

namespace vuk::json {

// One validation of a value against compiled schema nodes, stopping at the
// first failure. Keywords are checked in the order a streaming validator
// meets them: a value's type and own keywords, then its members or elements
// one by one (each fully), then the object's or array's counts, 'required'
// and 'dependencies', and last the schemas applied to the value as a whole
// ('enum', 'allOf', 'anyOf', 'oneOf', 'not'). A failure inside a schema
// applied as a whole (also a 'patternProperties' or 'dependencies' schema)
// is reported as that keyword at the applying schema.
//
// The recursion follows the value's depth, which the caller bounds, and the
// schemas applied to one value, which SchemaChecker bounds.
class SchemaRun {
public:
    // failure: where the first failure goes.
    explicit SchemaRun(JsonSchema::Failure& failure) : mFailure(&failure) {}
    SchemaRun(const SchemaRun&) = delete;
    SchemaRun& operator=(const SchemaRun&) = delete;

    bool check(const SchemaNode& node, const Value& value);

private:
    bool checkNumber(const SchemaNode& node, const SchemaNode::Numbers& numbers, const Value& value);
    bool checkString(const SchemaNode& node, const SchemaNode::Strings& strings, const Value& value);
    bool checkObject(const SchemaNode& node, const SchemaNode::Objects& objects, const Value& object);
    bool checkMember(const SchemaNode& node, const SchemaNode::Objects& objects, const Value::Member& member,
                     const SchemaNode::Name* name, std::vector<const SchemaNode*>& matched);
    bool checkRequired(const SchemaNode& node, const SchemaNode::Objects& objects,
                       const std::vector<int>& present);
    bool checkDependencies(const SchemaNode& node, const SchemaNode::Objects& objects, const Value& object,
                           const std::vector<int>& triggered);
    bool checkArray(const SchemaNode& node, const SchemaNode::Arrays& arrays, const Value& array);
    bool checkApplied(const SchemaNode& node, const SchemaNode::Applied& applied, const Value& value);
    bool fail(const char* keyword, const SchemaNode& node);
    // Steps into a member or an element, and back.
    void enter(const Value& name) { mPath.push_back({&name, 0}); }
    void enter(rapidjson::SizeType index) { mPath.push_back({nullptr, index}); }
    void leave() { mPath.pop_back(); }

    // Whether the value passes, without reporting: for a schema applied to
    // it as a whole. Remembered for arrays and objects, so that schemas
    // applying one another at each level of a deep value (two 'anyOf'
    // branches that both descend) check each level once, not once per path.
    bool passes(const SchemaNode& node, const Value& value);

    // A member's name or an element's index: the current value's location,
    // written out on failure only.
    struct Step {
        const Value* name;
        rapidjson::SizeType index;
    };

    struct Applied {
        const SchemaNode* node;
        const Value* value;
        bool operator==(const Applied& other) const { return node == other.node && value == other.value; }
    };
    struct AppliedHash {
        size_t operator()(const Applied& applied) const;
    };

    JsonSchema::Failure* mFailure;  // null while only telling whether a value passes
    std::unordered_map<Applied, bool, AppliedHash> mPassed;
    std::vector<Step> mPath;
};

}  // namespace vuk::json
