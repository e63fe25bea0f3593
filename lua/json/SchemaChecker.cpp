#include "SchemaChecker.h"

#include <algorithm>
#include <cstring>

#include "SchemaPattern.h"

namespace vuk::json {
namespace {

// Beyond these a schema makes rapidjson's validator recurse too deeply or
// create too many validators for every value.
constexpr int kMaxApplied = 1000;
constexpr int kMaxAppliedDepth = 32;
constexpr unsigned kMaxCount = 4294967295u;

enum class Rule {
    Types,
    Enum,
    SchemaArray,
    Schema,
    SchemaMap,
    PatternMap,
    BooleanOrSchema,
    Items,
    Dependencies,
    Names,
    Number,
    Boolean,
    ExclusiveBound,
    PositiveNumber,
    Count,
    Pattern,
    Text,
    LaterDraft,
};

struct KeywordRule {
    const char* keyword;
    Rule rule;
};

constexpr KeywordRule kRules[] = {
    {"type", Rule::Types},
    {"enum", Rule::Enum},
    {"allOf", Rule::SchemaArray},
    {"anyOf", Rule::SchemaArray},
    {"oneOf", Rule::SchemaArray},
    {"not", Rule::Schema},
    {"definitions", Rule::SchemaMap},
    {"properties", Rule::SchemaMap},
    {"patternProperties", Rule::PatternMap},
    {"additionalProperties", Rule::BooleanOrSchema},
    {"additionalItems", Rule::BooleanOrSchema},
    {"items", Rule::Items},
    {"dependencies", Rule::Dependencies},
    {"required", Rule::Names},
    {"minimum", Rule::Number},
    {"maximum", Rule::Number},
    {"exclusiveMinimum", Rule::ExclusiveBound},
    {"exclusiveMaximum", Rule::ExclusiveBound},
    {"multipleOf", Rule::PositiveNumber},
    {"minLength", Rule::Count},
    {"maxLength", Rule::Count},
    {"minItems", Rule::Count},
    {"maxItems", Rule::Count},
    {"minProperties", Rule::Count},
    {"maxProperties", Rule::Count},
    {"uniqueItems", Rule::Boolean},
    {"pattern", Rule::Pattern},
    {"format", Rule::Text},
    {"$schema", Rule::Text},
    {"id", Rule::Text},
    {"$id", Rule::Text},
    {"const", Rule::LaterDraft},
    {"contains", Rule::LaterDraft},
    {"propertyNames", Rule::LaterDraft},
    {"if", Rule::LaterDraft},
    {"then", Rule::LaterDraft},
    {"else", Rule::LaterDraft},
    {"dependentRequired", Rule::LaterDraft},
    {"dependentSchemas", Rule::LaterDraft},
    {"prefixItems", Rule::LaterDraft},
    {"unevaluatedItems", Rule::LaterDraft},
    {"unevaluatedProperties", Rule::LaterDraft},
    {"minContains", Rule::LaterDraft},
    {"maxContains", Rule::LaterDraft},
    {"$anchor", Rule::LaterDraft},
    {"$dynamicRef", Rule::LaterDraft},
    {"$dynamicAnchor", Rule::LaterDraft},
    {"$recursiveRef", Rule::LaterDraft},
    {"$recursiveAnchor", Rule::LaterDraft},
};

constexpr const char* kTypeNames[] = {"array", "boolean", "integer", "null", "number", "object", "string"};

const KeywordRule* findRule(const Value& name) {
    for (const KeywordRule& entry : kRules) {
        if (std::strlen(entry.keyword) == name.GetStringLength() && name == entry.keyword) {
            return &entry;
        }
    }
    return nullptr;
}

// A string of the schema in single quotes, for messages (which end at a zero byte).
std::string quote(const Value& value) {
    std::string quoted = "'";
    for (const char* c = value.GetString(); c != value.GetString() + value.GetStringLength(); ++c) {
        quoted += *c == '\0' ? std::string("\\0") : std::string(1, *c);
    }
    return quoted + "'";
}

bool isKeyword(const Value& name, const char* keyword) {
    return name.GetStringLength() == std::strlen(keyword) && name == keyword;
}

// The member called name, const or not as object is.
template <typename V>
V* member(V& object, const char* name) {
    auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// "a boolean", "an object", ...: what a value is, for messages.
std::string describe(const Value& value) {
    if (value.IsNull()) {
        return "null";
    }
    if (value.IsBool()) {
        return "a boolean";
    }
    if (value.IsObject()) {
        return "an object";
    }
    if (value.IsArray()) {
        return "an array";
    }
    if (value.IsString()) {
        return "a string";
    }
    return "a number";
}

std::string child(const std::string& location, const Value& name) {
    std::string result = location;
    appendPointerToken(result, name.GetString(), name.GetStringLength());
    return result;
}

std::string child(const std::string& location, rapidjson::SizeType index) {
    return location + "/" + std::to_string(index);
}

bool isTypeName(const Value& value) {
    return value.IsString() && std::any_of(std::begin(kTypeNames), std::end(kTypeNames),
                                           [&](const char* name) { return isKeyword(value, name); });
}

bool isNameList(const Value& value) {
    return value.IsArray() &&
           std::all_of(value.Begin(), value.End(), [](const Value& element) { return element.IsString(); });
}

// An 'id' that names another document: "#/..." references below it would
// be resolved against that document, not against this schema.
bool changesScope(const Value& schema) {
    for (const char* name : {"id", "$id"}) {
        const Value* id = member(schema, name);
        if (id && id->IsString() && (id->GetStringLength() == 0 || id->GetString()[0] != '#')) {
            return true;
        }
    }
    return false;
}

}  // namespace

SchemaChecker::SchemaChecker(Document& root, Error& error) : mRoot(root), mError(error) {}

bool SchemaChecker::check() {
    if (!mRoot.IsObject()) {
        return fail("schema", "#", "must be a schema object, not " + describe(mRoot));
    }
    if (!checkCompilable(mRoot, "#") || !checkSchema(mRoot, "#", false)) {
        return false;
    }
    while (!mPending.empty()) {
        Pending pending = mPending.back();
        mPending.pop_back();
        if (!checkSchema(*pending.schema, pending.location, pending.scoped)) {
            return false;
        }
    }
    if (!checkApplied()) {
        return false;
    }
    for (const Split& moving : mSplits) {
        const std::string& moved = moving.location;
        for (const std::string& target : mTargets) {
            if (target.compare(0, moved.size(), moved) != 0) {
                continue;
            }
            if (target.size() > moved.size() && target[moved.size()] != '/') {
                continue;
            }
            return fail("$ref", "#",
                        "refers to " + target +
                            ", inside an 'additionalProperties' schema beside 'patternProperties'" +
                            ", which is not supported");
        }
    }
    for (const Edit& change : mEdits) {
        edit(change);
    }
    // A split changes the member arrays of a schema, so it comes after the
    // edits of values in them; and the innermost schema comes first, before
    // an outer split moves it.
    for (auto moving = mSplits.rbegin(); moving != mSplits.rend(); ++moving) {
        split(*moving->schema);
    }
    return true;
}

void SchemaChecker::edit(const Edit& change) {
    switch (change.rewrite) {
        case Rewrite::AnyValue:
            // The engine drops an empty 'pattern', which is right for it.
            change.value->SetString("", 0);
            break;
        case Rewrite::AnyName:
            // A 'patternProperties' name is matched, and ".*" matches every name.
            change.value->SetString(".*", 2);
            break;
        case Rewrite::NoValue: {
            // rapidjson loses track of a value whose name matches a pattern when
            // 'additionalProperties' is false (it validates the value against
            // the object's own schema); with a schema that nothing satisfies it
            // takes the path that works.
            Value never(rapidjson::kObjectType);
            never.AddMember("not", Value(rapidjson::kObjectType), mRoot.GetAllocator());
            *change.value = never;
            break;
        }
    }
}

// rapidjson applies an 'additionalProperties' schema also to the values of
// names that match a pattern, and lets such a value pass if it satisfies
// either. The schema moves into a new 'allOf' entry that knows the same names
// and patterns, each with the empty schema, and so applies it to the others
// only.
void SchemaChecker::split(Value& schema) {
    auto& allocator = mRoot.GetAllocator();
    Value names(rapidjson::kObjectType);
    Value patterns(rapidjson::kObjectType);
    addEmptySchemas(schema, "properties", names);
    addEmptySchemas(schema, "patternProperties", patterns);
    Value helper(rapidjson::kObjectType);
    helper.AddMember("properties", names, allocator);
    helper.AddMember("patternProperties", patterns, allocator);
    helper.AddMember("additionalProperties", *member(schema, "additionalProperties"), allocator);
    schema.RemoveMember("additionalProperties");
    if (!member(schema, "allOf")) {
        Value list(rapidjson::kArrayType);
        schema.AddMember("allOf", list, allocator);
    }
    member(schema, "allOf")->PushBack(helper, allocator);
}

// Adds to into a member with the empty schema for every name of keyword.
void SchemaChecker::addEmptySchemas(Value& schema, const char* keyword, Value& into) {
    Value* known = member(schema, keyword);
    if (!known) {
        return;
    }
    for (auto& entry : known->GetObject()) {
        Value name(entry.name, mRoot.GetAllocator());
        Value anything(rapidjson::kObjectType);
        into.AddMember(name, anything, mRoot.GetAllocator());
    }
}

// rapidjson compiles every object of the document as a schema, wherever it
// stands (in 'enum', 'default', unknown keywords), so these hold everywhere.
bool SchemaChecker::checkCompilable(Value& value, const std::string& location) {
    if (value.IsArray()) {
        for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
            if (!checkCompilable(value[i], child(location, i))) {
                return false;
            }
        }
        return true;
    }
    if (!value.IsObject()) {
        return true;
    }
    if (!checkChain(value, location)) {
        return false;
    }
    std::string reason;
    if (const Value* properties = member(value, "patternProperties")) {
        if (!properties->IsObject()) {
            return fail("patternProperties", location, "must be an object, not " + describe(*properties));
        }
        for (const auto& entry : properties->GetObject()) {
            if (!SchemaPattern(entry.name.GetString(), entry.name.GetStringLength()).compilable(reason)) {
                return fail("patternProperties", location, quote(entry.name) + " " + reason);
            }
        }
    }
    const Value* pattern = member(value, "pattern");
    if (pattern && pattern->IsString() &&
        !SchemaPattern(pattern->GetString(), pattern->GetStringLength()).compilable(reason)) {
        return fail("pattern", location, quote(*pattern) + " " + reason);
    }
    const Value* dependencies = member(value, "dependencies");
    if (dependencies && dependencies->IsObject()) {
        for (const auto& entry : dependencies->GetObject()) {
            if (entry.value.IsArray() && !isNameList(entry.value)) {
                return fail("dependencies", location, quote(entry.name) + " must list names as strings");
            }
        }
    }
    for (auto& entry : value.GetObject()) {
        if (!checkCompilable(entry.value, child(location, entry.name))) {
            return false;
        }
    }
    return true;
}

// rapidjson follows a chain of "#..." references while it compiles, with no
// end when the chain comes back, and looks into each target as an object.
bool SchemaChecker::checkChain(const Value& object, const std::string& location) {
    std::vector<const Value*> seen{&object};
    const Value* current = &object;
    while (const Value* reference = member(*current, "$ref")) {
        if (!reference->IsString() || reference->GetStringLength() == 0 || reference->GetString()[0] != '#') {
            break;
        }
        Pointer pointer(reference->GetString(), reference->GetStringLength());
        const Value* target = pointer.IsValid() ? pointer.Get(mRoot) : nullptr;
        if (!target) {
            break;
        }
        std::string quoted = quote(*reference);
        if (!target->IsObject()) {
            return fail("$ref", location,
                        "refers to " + quoted + ", which is " + describe(*target) + ", not a schema object");
        }
        if (std::find(seen.begin(), seen.end(), target) != seen.end()) {
            return fail("$ref", location, "refers to " + quoted + ", which leads back to itself");
        }
        if (seen.size() > kMaxDepth) {
            return fail("$ref", location, "starts a chain of more than 100 references");
        }
        seen.push_back(target);
        mTargets.push_back(stringifyPointer(pointer));
        current = target;
    }
    return true;
}

bool SchemaChecker::checkSchema(Value& schema, const std::string& location, bool scoped) {
    if (mNodes.count(&schema)) {
        return true;
    }
    Node& node = mNodes[&schema];
    node.location = location;
    scoped = scoped || (location != "#" && changesScope(schema));
    // Beside a $ref every other keyword is ignored.
    if (const Value* reference = member(schema, "$ref")) {
        return checkReference(*reference, location, scoped, node);
    }
    for (auto& entry : schema.GetObject()) {
        if (!checkKeyword(entry, location, scoped, node)) {
            return false;
        }
    }
    return checkAdditional(schema, location);
}

// 'additionalProperties' beside 'patternProperties' needs rewriting (edit()).
bool SchemaChecker::checkAdditional(Value& schema, const std::string& location) {
    Value* additional = member(schema, "additionalProperties");
    if (!additional || !member(schema, "patternProperties")) {
        return true;
    }
    if (additional->IsFalse()) {
        mEdits.push_back({additional, Rewrite::NoValue});
    }
    if (additional->IsObject()) {
        mSplits.push_back({&schema, location + "/additionalProperties"});
    }
    return true;
}

bool SchemaChecker::checkReference(const Value& reference, const std::string& location, bool scoped,
                                   Node& node) {
    if (!reference.IsString()) {
        return fail("$ref", location, "must be a string, not " + describe(reference));
    }
    std::string quoted = quote(reference);
    if (reference.GetStringLength() == 0 || reference.GetString()[0] != '#') {
        return fail("$ref", location,
                    quoted + " is not a reference within this schema (other documents are not supported)");
    }
    Pointer pointer(reference.GetString(), reference.GetStringLength());
    if (!pointer.IsValid()) {
        return fail("$ref", location,
                    quoted + " is not a JSON pointer (references to an 'id' are not supported)");
    }
    if (scoped) {
        return fail("$ref", location,
                    quoted + " would be resolved against the 'id' of a subschema, which is not supported");
    }
    Value* target = pointer.Get(mRoot);
    if (!target) {
        return fail("$ref", location, "refers to " + quoted + ", which does not exist");
    }
    // Targets that are no objects were refused by checkChain.
    node.reference = true;
    node.applied.push_back({target, "$ref"});
    mPending.push_back({target, stringifyPointer(pointer), scopedAt(pointer)});
    return true;
}

bool SchemaChecker::checkKeyword(Value::Member& entry, const std::string& location, bool scoped, Node& node) {
    const KeywordRule* found = findRule(entry.name);
    if (!found) {
        return true;
    }
    const char* keyword = found->keyword;
    Value& value = entry.value;
    std::string place = child(location, entry.name);
    switch (found->rule) {
        case Rule::Types:
            if (isTypeName(value)) {
                return true;
            }
            if (value.IsArray() && !value.Empty() && std::all_of(value.Begin(), value.End(), isTypeName)) {
                return true;
            }
            return fail(keyword, location, "must be a type name or a non-empty array of type names");
        case Rule::Enum:
            if (value.IsArray() && !value.Empty()) {
                return true;
            }
            return fail(keyword, location, "must be a non-empty array");
        case Rule::SchemaArray:
            if (!value.IsArray() || value.Empty()) {
                return fail(keyword, location, "must be a non-empty array");
            }
            return checkSchemas(keyword, location, value, place, scoped, &node);
        case Rule::Schema:
            node.applied.push_back({&value, keyword});
            return checkSubschema(keyword, location, value, place, scoped);
        case Rule::SchemaMap:
            if (!value.IsObject()) {
                return fail(keyword, location, "must be an object, not " + describe(value));
            }
            return checkSchemas(keyword, location, value, place, scoped, nullptr);
        case Rule::PatternMap:
            return checkPatterns(location, value, place, scoped);
        case Rule::BooleanOrSchema:
            return value.IsBool() || checkSubschema(keyword, location, value, place, scoped);
        case Rule::Items:
            if (value.IsArray()) {
                return checkSchemas(keyword, location, value, place, scoped, nullptr);
            }
            return checkSubschema(keyword, location, value, place, scoped);
        case Rule::Dependencies:
            if (!value.IsObject()) {
                return fail(keyword, location, "must be an object, not " + describe(value));
            }
            for (auto& dependency : value.GetObject()) {
                if (isNameList(dependency.value)) {
                    continue;
                }
                node.applied.push_back({&dependency.value, keyword});
                std::string dependencyPlace = child(place, dependency.name);
                if (!checkSubschema(keyword, location, dependency.value, dependencyPlace, scoped)) {
                    return false;
                }
            }
            return true;
        case Rule::Names:
            if (isNameList(value)) {
                return true;
            }
            return fail(keyword, location, "must be an array of strings, not " + describe(value));
        case Rule::Number:
            if (value.IsNumber()) {
                return true;
            }
            return fail(keyword, location, "must be a number, not " + describe(value));
        case Rule::Boolean:
            if (value.IsBool()) {
                return true;
            }
            return fail(keyword, location, "must be a boolean, not " + describe(value));
        case Rule::ExclusiveBound:
            if (value.IsBool()) {
                return true;
            }
            if (value.IsNumber()) {
                return fail(keyword, location,
                            "must be a boolean; a number here belongs to a later draft, and "
                            "this validator implements draft-04");
            }
            return fail(keyword, location, "must be a boolean, not " + describe(value));
        case Rule::PositiveNumber:
            if (value.IsNumber() && value.GetDouble() > 0) {
                return true;
            }
            return fail(keyword, location, "must be a number greater than 0");
        case Rule::Count:
            if (value.IsUint64() && value.GetUint64() <= kMaxCount) {
                return true;
            }
            if (value.IsUint64()) {
                return fail(keyword, location, "is too large");
            }
            return fail(keyword, location, "must be a non-negative integer");
        case Rule::Pattern:
            if (!value.IsString()) {
                return fail(keyword, location, "must be a string, not " + describe(value));
            }
            return checkPattern(keyword, value, location, false);
        case Rule::Text:
            if (value.IsString()) {
                return true;
            }
            return fail(keyword, location, "must be a string, not " + describe(value));
        case Rule::LaterDraft:
            return fail(keyword, location, "belongs to a later draft; this validator implements draft-04");
    }
    return true;
}

// The subschema value at place, under keyword of the schema at location.
bool SchemaChecker::checkSubschema(const char* keyword, const std::string& location, Value& value,
                                   const std::string& place, bool scoped) {
    if (value.IsObject()) {
        return checkSchema(value, place, scoped);
    }
    std::string detail = place + " must be a schema object, not " + describe(value);
    if (value.IsBool()) {
        detail += " (boolean schemas belong to a later draft)";
    }
    return fail(keyword, location, detail);
}

// The elements of an array or the members of an object at place, each a
// subschema; applying is the node that applies them to its own value, if any.
bool SchemaChecker::checkSchemas(const char* keyword, const std::string& location, Value& value,
                                 const std::string& place, bool scoped, Node* applying) {
    if (value.IsArray()) {
        for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
            if (applying) {
                applying->applied.push_back({&value[i], keyword});
            }
            if (!checkSubschema(keyword, location, value[i], child(place, i), scoped)) {
                return false;
            }
        }
        return true;
    }
    for (auto& entry : value.GetObject()) {
        if (!checkSubschema(keyword, location, entry.value, child(place, entry.name), scoped)) {
            return false;
        }
    }
    return true;
}

bool SchemaChecker::checkPatterns(const std::string& location, Value& properties, const std::string& place,
                                  bool scoped) {
    if (!properties.IsObject()) {
        return fail("patternProperties", location, "must be an object, not " + describe(properties));
    }
    for (auto& entry : properties.GetObject()) {
        if (!checkPattern("patternProperties", entry.name, location, true)) {
            return false;
        }
    }
    return checkSchemas("patternProperties", location, properties, place, scoped, nullptr);
}

// name: the pattern is a 'patternProperties' name, not a 'pattern' value.
bool SchemaChecker::checkPattern(const char* keyword, Value& pattern, const std::string& location,
                                 bool name) {
    SchemaPattern checked(pattern.GetString(), pattern.GetStringLength());
    std::string reason;
    if (!checked.usable(reason)) {
        return fail(keyword, location, quote(pattern) + " " + reason);
    }
    if (checked.matchesEverything()) {
        mEdits.push_back({&pattern, name ? Rewrite::AnyName : Rewrite::AnyValue});
    }
    return true;
}

// Each schema must reach itself again only through a value's members or
// items: rapidjson builds a validator for every subschema it applies to the
// same value, and one that leads back to itself builds them without end.
bool SchemaChecker::checkApplied() {
    std::vector<Node*> stack;
    for (auto& start : mNodes) {
        if (start.second.mark != 0) {
            continue;
        }
        start.second.mark = 1;
        stack.push_back(&start.second);
        std::vector<size_t> next{0};
        while (!stack.empty()) {
            Node& node = *stack.back();
            size_t& index = next.back();
            if (index == node.applied.size()) {
                if (!finishNode(node)) {
                    return false;
                }
                stack.pop_back();
                next.pop_back();
                continue;
            }
            const Applied& applied = node.applied[index++];
            Node& target = mNodes.at(applied.schema);
            if (target.mark == 1) {
                return fail(applied.keyword, node.location,
                            "applies " + target.location + " to the same value again, without end");
            }
            if (target.mark == 0) {
                target.mark = 1;
                stack.push_back(&target);
                next.push_back(0);
            }
        }
    }
    return true;
}

// Counts the validators a node makes for one value, once its targets are counted.
bool SchemaChecker::finishNode(Node& node) {
    node.mark = 2;
    for (const Applied& applied : node.applied) {
        const Node& target = mNodes.at(applied.schema);
        int step = node.reference ? 0 : 1;
        node.count = std::min(kMaxApplied + 1, node.count + step + target.count);
        node.depth = std::max(node.depth, step + target.depth);
    }
    if (node.count > kMaxApplied) {
        return fail(node.applied.front().keyword, node.location,
                    "applies more than " + std::to_string(kMaxApplied) + " subschemas to one value");
    }
    if (node.depth > kMaxAppliedDepth) {
        return fail(
            node.applied.front().keyword, node.location,
            "nests more than " + std::to_string(kMaxAppliedDepth) + " subschemas applied to one value");
    }
    return true;
}

// Whether an object on the way to pointer's target (the target included)
// has an 'id' naming another document.
bool SchemaChecker::scopedAt(const Pointer& pointer) const {
    const Value* current = &mRoot;
    for (size_t i = 0; i < pointer.GetTokenCount(); ++i) {
        const Pointer::Token& token = pointer.GetTokens()[i];
        if (current->IsObject()) {
            auto found = current->FindMember(Value(token.name, token.length).Move());
            if (found == current->MemberEnd()) {
                return false;
            }
            current = &found->value;
        } else if (current->IsArray() && token.index < current->Size()) {
            current = &(*current)[token.index];
        } else {
            return false;
        }
        if (current->IsObject() && changesScope(*current)) {
            return true;
        }
    }
    return false;
}

bool SchemaChecker::fail(const char* keyword, const std::string& location, const std::string& detail) {
    return mError.set("'%s' at schema %s: %s", keyword, location.c_str(), detail.c_str());
}

}  // namespace vuk::json
