#pragma once

#include <string>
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
    // failure: where the first failure goes; null for a run that only tells
    // whether the value passes.
    explicit SchemaRun(JsonSchema::Failure* failure) : mFailure(failure) {}
    SchemaRun(const SchemaRun&) = delete;
    SchemaRun& operator=(const SchemaRun&) = delete;

    bool check(const SchemaNode& node, const Value& value);

private:
    bool checkNumber(const SchemaNode& node, const Value& value);
    bool checkString(const SchemaNode& node, const Value& value);
    bool checkObject(const SchemaNode& node, const Value& object);
    bool checkMember(const SchemaNode& node, const Value::Member& member, const SchemaNode::Name* name,
                     std::vector<const SchemaNode*>& matched);
    bool checkRequired(const SchemaNode& node, const std::vector<int>& present);
    bool checkDependencies(const SchemaNode& node, const Value& object, const std::vector<int>& triggered);
    bool checkArray(const SchemaNode& node, const Value& array);
    bool checkApplied(const SchemaNode& node, const Value& value);
    bool fail(const char* keyword, const SchemaNode& node);
    // Steps into a member or an element; returns what leave() needs.
    size_t enter(const Value& name);
    size_t enter(rapidjson::SizeType index);
    void leave(size_t mark);

    static bool passes(const SchemaNode& node, const Value& value);

    JsonSchema::Failure* mFailure;
    std::string mPath;  // the current value's location after "#", kept when reporting only
};

}  // namespace vuk::json
