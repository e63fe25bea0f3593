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
// The keywords of each kind of value live in a part of their own, made only
// for a schema that has some, so that the many small schemas of a large one
// stay small. An absent keyword holds the value that lets everything pass.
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

    struct Numbers {
        const Value* minimum = nullptr;
        const Value* maximum = nullptr;
        bool exclusiveMinimum = false;
        bool exclusiveMaximum = false;
        const Value* multipleOf = nullptr;
    };
    struct Strings {
        uint64_t minLength = 0;
        uint64_t maxLength = UINT64_MAX;
        std::unique_ptr<SchemaPattern> pattern;
    };
    struct Arrays {
        const SchemaNode* items = nullptr;     // for every element
        bool tupleItems = false;               // 'items' is an array:
        std::vector<const SchemaNode*> tuple;  // a schema for each of the first elements
        bool additionalItems = true;
        const SchemaNode* additionalItemsSchema = nullptr;
        uint64_t minItems = 0;
        uint64_t maxItems = UINT64_MAX;
        bool uniqueItems = false;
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
    struct Objects {
        std::unordered_map<std::string_view, Name> names;
        size_t requiredCount = 0;
        std::vector<Dependency> dependencies;
        std::vector<PatternSchema> patternProperties;
        bool additionalProperties = true;
        const SchemaNode* additionalPropertiesSchema = nullptr;
        uint64_t minProperties = 0;
        uint64_t maxProperties = UINT64_MAX;
    };
    // The schemas applied to the value as a whole.
    struct Applied {
        std::unique_ptr<ValueSet> enumValues;
        std::vector<const SchemaNode*> allOf;
        std::vector<const SchemaNode*> anyOf;
        std::vector<const SchemaNode*> oneOf;
        const SchemaNode* notSchema = nullptr;
    };

    // Where a schema stands: under a keyword of parent, followed by a
    // member's name or an element's index where the keyword holds several.
    // A schema without parent (the root, a $ref's target) has a pointer of
    // its own instead. Written out on failure only.
    struct Place {
        const SchemaNode* parent = nullptr;
        const char* keyword = nullptr;
        const Value* name = nullptr;
        int index = -1;
    };

    SchemaNode(const Place& place, std::string pointer) : mPlace(place), mPointer(std::move(pointer)) {}
    SchemaNode(const SchemaNode&) = delete;
    SchemaNode& operator=(const SchemaNode&) = delete;

    // As a JSON pointer in text form: "#/properties/a".
    std::string location() const;

    // The part, made on first use; for the compiler.
    Numbers& numberPart() { return part(numbers); }
    Strings& stringPart() { return part(strings); }
    Arrays& arrayPart() { return part(arrays); }
    Objects& objectPart() { return part(objects); }
    Applied& appliedPart() { return part(applied); }

    unsigned types = kAnyType;
    std::unique_ptr<Numbers> numbers;
    std::unique_ptr<Strings> strings;
    std::unique_ptr<Arrays> arrays;
    std::unique_ptr<Objects> objects;
    std::unique_ptr<Applied> applied;

private:
    Place mPlace;
    std::string mPointer;

    template <typename Part>
    static Part& part(std::unique_ptr<Part>& held) {
        if (!held) {
            held = std::make_unique<Part>();
        }
        return *held;
    }
};

}  // namespace vuk::json
