/*
 * Validates a draft-04 schema document in three stages before it is compiled. check() walks the
 * root schema through checkSchema and checkKeyword, which test each known keyword's value and
 * descend into subschemas, while $ref targets are queued in mPending and walked afterwards. Every
 * visited schema object gets one Node in mNodes, keyed by its address, holding its location and
 * the subschemas it applies to the same value, so an object reached by several paths is checked
 * once. Last, checkApplied searches those Nodes depth-first to refuse cycles and to total the
 * count and nesting of applied subschemas. The first failure writes one message through fail() and
 * stops everything.
 */
#include "SchemaChecker.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "SchemaPattern.h"

namespace vuk::json {
namespace {

// Beyond these a schema makes validation recurse too deeply or apply too
// many subschemas to every value.
constexpr int kMaxApplied = 1000;
constexpr int kMaxAppliedDepth = 32;
// Upper bound for minLength, maxItems and the other count keywords; a larger non-negative integer
// is refused as too large.
constexpr unsigned kMaxCount = 4294967295u;

// The kind of check checkKeyword makes on a keyword's value; several keywords share one kind.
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

// A keyword absent from this table is ignored by checkKeyword, so unknown keys pass unchecked;
// every LaterDraft entry is refused.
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

// Every name that 'type' accepts, alone or in an array.
constexpr const char* kTypeNames[] = {"array", "boolean", "integer", "null", "number", "object", "string"};

// Looks a member name up among kRules by its full length, so a name with more bytes after a zero
// byte matches no keyword.
const KeywordRule* findRule(const Value& name) {
    // Built once on the first call; the keys view the keyword literals of kRules, so they stay
    // valid for the program's life.
    static const std::unordered_map<std::string_view, const KeywordRule*> kByName = [] {
        std::unordered_map<std::string_view, const KeywordRule*> byName;
        for (const KeywordRule& entry : kRules) {
            byName.emplace(entry.keyword, &entry);
        }
        return byName;
    }();
    auto found = kByName.find(std::string_view(name.GetString(), name.GetStringLength()));
    return found == kByName.end() ? nullptr : found->second;
}

// A string of the schema in single quotes, for messages (which end at a zero byte).
std::string quote(const Value& value) {
    std::string quoted = "'";
    // Walks by length rather than up to the first zero byte, so a zero inside the string shows as
    // \0 instead of cutting the message short.
    for (const char* c = value.GetString(); c != value.GetString() + value.GetStringLength(); ++c) {
        quoted += *c == '\0' ? std::string("\\0") : std::string(1, *c);
    }
    return quoted + "'";
}

bool isKeyword(const Value& name, const char* keyword) {
    // Needs equal lengths as well as equal contents, so a name whose bytes go on after a zero byte
    // is not taken for keyword.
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
    // Every other JSON type was ruled out above, so what is left is a number.
    return "a number";
}

std::string child(const std::string& location, const Value& name) {
    std::string result = location;
    // Extends a location such as "#/properties" with the member name as one more JSON pointer
    // token.
    appendPointerToken(result, name.GetString(), name.GetStringLength());
    return result;
}

std::string child(const std::string& location, rapidjson::SizeType index) {
    // Array elements add their index, e.g. "#/allOf" and 2 give "#/allOf/2".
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
        // E.g. "id": "other.json" or an empty id changes scope; "id": "#part" does not, because it
        // starts with '#'.
        if (id && id->IsString() && (id->GetStringLength() == 0 || id->GetString()[0] != '#')) {
            return true;
        }
    }
    return false;
}

}  // namespace

SchemaChecker::SchemaChecker(const Document& root, Error& error) : mRoot(root), mError(error) {}

bool SchemaChecker::check() {
    // A root that is not an object, a boolean included, is refused before anything else.
    if (!mRoot.IsObject()) {
        return fail("schema", "#", "must be a schema object, not " + describe(mRoot));
    }
    if (!checkSchema(mRoot, "#", false)) {
        return false;
    }
    // $ref targets queued by checkReference are checked here, last queued first; a target already
    // in mNodes returns at once, which ends loops among references.
    while (!mPending.empty()) {
        Pending pending = mPending.back();
        mPending.pop_back();
        if (!checkSchema(*pending.schema, pending.location, pending.scoped)) {
            return false;
        }
    }
    // The cycle and size checks need the applied list of every Node complete, so they run only
    // after all schemas, referenced ones included, were walked.
    return checkApplied();
}

// A chain of "#..." references must end in a schema object, the compiler
// follows it to its end.
bool SchemaChecker::checkChain(const Value& object, const std::string& location) {
    // seen holds the starting object and every target reached so far, for the loop test.
    std::vector<const Value*> seen{&object};
    const Value* current = &object;
    while (const Value* reference = member(*current, "$ref")) {
        if (!reference->IsString() || reference->GetStringLength() == 0 || reference->GetString()[0] != '#') {
            // A reference that leaves this document or resolves to nothing ends the chain here;
            // checkReference reports it.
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
        // E.g. a schema at #/definitions/a holding {"$ref": "#/definitions/a"} finds its own
        // address in seen and is refused.
        if (std::find(seen.begin(), seen.end(), target) != seen.end()) {
            return fail("$ref", location, "refers to " + quoted + ", which leads back to itself");
        }
        // Bounds the chain by kMaxDepth before the next target is added.
        if (seen.size() > kMaxDepth) {
            return fail("$ref", location, "starts a chain of more than 100 references");
        }
        seen.push_back(target);
        current = target;
    }
    return true;
}

bool SchemaChecker::checkSchema(const Value& schema, const std::string& location, bool scoped) {
    // Each schema object is walked once; another path to it has nothing new to check.
    if (mNodes.count(&schema)) {
        return true;
    }
    // This reference stays valid while later calls insert more Nodes, because std::unordered_map
    // does not move its elements on rehash.
    Node& node = mNodes[&schema];
    node.location = location;
    // Once a schema below the root has an 'id' naming another document, every schema walked
    // beneath it inherits scoped, so its $refs are refused.
    scoped = scoped || (location != "#" && changesScope(schema));
    // Beside a $ref every other keyword is ignored.
    if (const Value* reference = member(schema, "$ref")) {
        // checkChain runs first, so a target that is no object, or a looping chain, is reported
        // before checkReference queues anything.
        return checkChain(schema, location) && checkReference(*reference, location, scoped, node);
    }
    for (const auto& entry : schema.GetObject()) {
        if (!checkKeyword(entry, location, scoped, node)) {
            return false;
        }
    }
    return true;
}

bool SchemaChecker::checkReference(const Value& reference, const std::string& location, bool scoped,
                                   Node& node) {
    if (!reference.IsString()) {
        return fail("$ref", location, "must be a string, not " + describe(reference));
    }
    std::string quoted = quote(reference);
    // Only references starting with '#' are accepted, and they are resolved only as JSON pointers
    // into mRoot.
    if (reference.GetStringLength() == 0 || reference.GetString()[0] != '#') {
        return fail("$ref", location,
                    quoted + " is not a reference within this schema (other documents are not supported)");
    }
    Pointer pointer(reference.GetString(), reference.GetStringLength());
    if (!pointer.IsValid()) {
        return fail("$ref", location,
                    quoted + " is not a JSON pointer (references to an 'id' are not supported)");
    }
    // A reference below a scope-changing 'id' would resolve against another base, so it is refused
    // even when the pointer exists here.
    if (scoped) {
        return fail("$ref", location,
                    quoted + " would be resolved against the 'id' of a subschema, which is not supported");
    }
    const Value* target = pointer.Get(mRoot);
    if (!target) {
        return fail("$ref", location, "refers to " + quoted + ", which does not exist");
    }
    // Targets that are no objects were refused by checkChain.
    node.reference = true;
    node.applied.push_back({target, "$ref"});
    // The target is walked later with its own pointer as location, and with the scope found by
    // walking that pointer from the root instead of this schema's scope.
    mPending.push_back({target, stringifyPointer(pointer), scopedAt(pointer)});
    return true;
}

bool SchemaChecker::checkKeyword(const Value::Member& entry, const std::string& location, bool scoped,
                                 Node& node) {
    // Keywords not in kRules are skipped without error.
    const KeywordRule* found = findRule(entry.name);
    if (!found) {
        return true;
    }
    const char* keyword = found->keyword;
    const Value& value = entry.value;
    // Location of this keyword's value, built only when a subschema or dependency needs it.
    auto place = [&] { return child(location, entry.name); };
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
            // allOf, anyOf and oneOf apply each element to the same value, so checkSchemas records
            // every element in node.
            return checkSchemas(keyword, location, value, place(), scoped, &node);
        case Rule::Schema:
            // 'not' also applies its schema to the same value; it is recorded before being
            // checked.
            node.applied.push_back({&value, keyword});
            return checkSubschema(keyword, location, value, place(), scoped);
        case Rule::SchemaMap:
            if (!value.IsObject()) {
                return fail(keyword, location, "must be an object, not " + describe(value));
            }
            // definitions and properties hold subschemas that apply to member values or to
            // nothing, so none is recorded in node.
            return checkSchemas(keyword, location, value, place(), scoped, nullptr);
        case Rule::PatternMap:
            return checkPatterns(location, value, place(), scoped);
        case Rule::BooleanOrSchema:
            // true and false pass; any other value that is not an object is refused by
            // checkSubschema.
            return value.IsBool() || checkSubschema(keyword, location, value, place(), scoped);
        case Rule::Items:
            if (value.IsArray()) {
                // An array of item schemas applies to elements, not to this value, so none is
                // recorded.
                return checkSchemas(keyword, location, value, place(), scoped, nullptr);
            }
            return checkSubschema(keyword, location, value, place(), scoped);
        case Rule::Dependencies:
            if (!value.IsObject()) {
                return fail(keyword, location, "must be an object, not " + describe(value));
            }
            for (const auto& dependency : value.GetObject()) {
                // A dependency listing property names needs no more checks; a dependency schema
                // applies to the whole object, so it joins node.applied.
                if (isNameList(dependency.value)) {
                    continue;
                }
                if (dependency.value.IsArray()) {
                    return fail(keyword, location, quote(dependency.name) + " must list names as strings");
                }
                node.applied.push_back({&dependency.value, keyword});
                std::string dependencyPlace = child(place(), dependency.name);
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
            // Zero and negatives are refused, e.g. 0 or -1.5.
            if (value.IsNumber() && value.GetDouble() > 0) {
                return true;
            }
            return fail(keyword, location, "must be a number greater than 0");
        case Rule::Count:
            // IsUint64 leaves out negative numbers and numbers stored as doubles, which fall to
            // the last message.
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
            return checkPattern(keyword, value, location);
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
bool SchemaChecker::checkSubschema(const char* keyword, const std::string& location, const Value& value,
                                   const std::string& place, bool scoped) {
    // Only objects are subschemas here; a boolean gets a hint that boolean schemas come from a
    // later draft.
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
bool SchemaChecker::checkSchemas(const char* keyword, const std::string& location, const Value& value,
                                 const std::string& place, bool scoped, Node* applying) {
    if (value.IsArray()) {
        for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
            // Only array elements are recorded as applied; object members never consult applying.
            if (applying) {
                applying->applied.push_back({&value[i], keyword});
            }
            if (!checkSubschema(keyword, location, value[i], child(place, i), scoped)) {
                return false;
            }
        }
        return true;
    }
    for (const auto& entry : value.GetObject()) {
        if (!checkSubschema(keyword, location, entry.value, child(place, entry.name), scoped)) {
            return false;
        }
    }
    return true;
}

bool SchemaChecker::checkPatterns(const std::string& location, const Value& properties,
                                  const std::string& place, bool scoped) {
    if (!properties.IsObject()) {
        return fail("patternProperties", location, "must be an object, not " + describe(properties));
    }
    for (const auto& entry : properties.GetObject()) {
        // Every property name here is a pattern, so all names are checked before any subschema.
        if (!checkPattern("patternProperties", entry.name, location)) {
            return false;
        }
    }
    return checkSchemas("patternProperties", location, properties, place, scoped, nullptr);
}

bool SchemaChecker::checkPattern(const char* keyword, const Value& pattern, const std::string& location) {
    SchemaPattern checked(pattern.GetString(), pattern.GetStringLength());
    std::string reason;
    // usable() fills reason with why the pattern is refused; it follows the quoted pattern in the
    // message.
    if (!checked.usable(reason)) {
        return fail(keyword, location, quote(pattern) + " " + reason);
    }
    return true;
}

// Each schema must reach itself again only through a value's members or
// items: validation applies every subschema to the same value in turn, and
// one that leads back to itself would recurse without end.
bool SchemaChecker::checkApplied() {
    // Depth-first search kept off the call stack: mark is 0 for unvisited, 1 while on the stack
    // and 2 once finished, and next holds, for each stacked node, the index of its next applied
    // entry.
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
            // All targets of this node are finished, so its totals can be computed in post-order.
            if (index == node.applied.size()) {
                if (!finishNode(node)) {
                    return false;
                }
                stack.pop_back();
                next.pop_back();
                continue;
            }
            // index is advanced before any push, since pushing onto next may reallocate it and
            // leave the reference dangling.
            const Applied& applied = node.applied[index++];
            // at() finds a Node here: each applied target went through checkSchema before check()
            // reached this search.
            Node& target = mNodes.at(applied.schema);
            // A target still on the stack closes a cycle of subschemas applied to the same value.
            if (target.mark == 1) {
                return fail(applied.keyword, node.location,
                            "applies " + target.location + " to the same value again, without end");
            }
            // A finished target (mark 2) already has its totals and needs no second visit.
            if (target.mark == 0) {
                target.mark = 1;
                stack.push_back(&target);
                next.push_back(0);
            }
        }
    }
    return true;
}

// Counts the subschemas a node applies to one value, once its targets are counted.
bool SchemaChecker::finishNode(Node& node) {
    node.mark = 2;
    for (const Applied& applied : node.applied) {
        const Node& target = mNodes.at(applied.schema);
        // A $ref node adds no level of its own, so it takes on its target's count and depth
        // unchanged.
        int step = node.reference ? 0 : 1;
        // Counts add along every path, so a subschema reached twice counts twice; the cap at
        // kMaxApplied + 1 keeps the sum from overflowing. E.g. allOf [A, B], where A has 'not' C
        // and B and C apply nothing: A has count 1 and depth 1, so this node gets count 2 + 1 = 3
        // and depth 2.
        node.count = std::min(kMaxApplied + 1, node.count + step + target.count);
        node.depth = std::max(node.depth, step + target.depth);
    }
    if (node.count > kMaxApplied) {
        // applied is not empty here, because a node that applies nothing keeps count and depth at
        // 0.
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
    // The root itself is not tested, matching checkSchema, where the root's 'id' never sets
    // scoped.
    const Value* current = &mRoot;
    for (size_t i = 0; i < pointer.GetTokenCount(); ++i) {
        const Pointer::Token& token = pointer.GetTokens()[i];
        if (current->IsObject()) {
            // Tokens are matched as member names in objects and as indices in arrays; a token that
            // reaches nothing ends the walk with false.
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
        // Tested after each step, so the target itself counts, e.g. #/definitions/x when x holds
        // "id": "other.json".
        if (current->IsObject() && changesScope(*current)) {
            return true;
        }
    }
    return false;
}

bool SchemaChecker::fail(const char* keyword, const std::string& location, const std::string& detail) {
    // Messages read like: 'enum' at schema #/properties/a: must be a non-empty array.
    return mError.set("'%s' at schema %s: %s", keyword, location.c_str(), detail.c_str());
}

}  // namespace vuk::json
