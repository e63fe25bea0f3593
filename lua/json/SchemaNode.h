#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SchemaPattern.h"
#include "ValueSet.h"
#include "vuk/lua/json/Json.h"

namespace vuk::json {

// One schema object compiled for validation: its keywords in the form the
// validator reads them, names in hash maps. Values (bounds, enum members,
// names) point into the checked schema document, which outlives the node.
// A keyword that is absent holds the value that lets everything pass.
class SchemaNode {
public:
    static constexpr unsigned kAnyType = 0x7f;
    enum Type : unsigned {
        Array = 1,
        Boolean = 2,
        Integer = 4,
        Null = 8,
        Number = 16,
        Object = 32,
        String = 64
    };

    // What the schema knows of a member name.
    struct Name {
        const SchemaNode* property = nullptr;
        int required = -1;    // its index among the required names, or -1
        int dependency = -1;  // its index in dependencies, or -1
    };
    struct Dependency {
        std::vector<std::string_view> names;
        const SchemaNode* schema = nullptr;
    };
    struct PatternSchema {
        SchemaPattern pattern;
        const SchemaNode* schema;
    };

    explicit SchemaNode(std::string location) : location(std::move(location)) {}
    SchemaNode(const SchemaNode&) = delete;
    SchemaNode& operator=(const SchemaNode&) = delete;

    std::string location;
    unsigned types = kAnyType;

    const Value* minimum = nullptr;
    const Value* maximum = nullptr;
    bool exclusiveMinimum = false;
    bool exclusiveMaximum = false;
    const Value* multipleOf = nullptr;

    uint64_t minLength = 0;
    uint64_t maxLength = UINT64_MAX;
    std::unique_ptr<SchemaPattern> pattern;

    const SchemaNode* items = nullptr;     // for every element
    bool tupleItems = false;               // 'items' is an array:
    std::vector<const SchemaNode*> tuple;  // a schema for each of the first elements
    bool additionalItems = true;
    const SchemaNode* additionalItemsSchema = nullptr;
    uint64_t minItems = 0;
    uint64_t maxItems = UINT64_MAX;
    bool uniqueItems = false;

    std::unordered_map<std::string_view, Name> names;
    size_t requiredCount = 0;
    std::vector<Dependency> dependencies;
    std::vector<PatternSchema> patternProperties;
    bool additionalProperties = true;
    const SchemaNode* additionalPropertiesSchema = nullptr;
    uint64_t minProperties = 0;
    uint64_t maxProperties = UINT64_MAX;

    std::unique_ptr<ValueSet> enumValues;
    std::vector<const SchemaNode*> allOf;
    std::vector<const SchemaNode*> anyOf;
    std::vector<const SchemaNode*> oneOf;
    const SchemaNode* notSchema = nullptr;
};

}  // namespace vuk::json
