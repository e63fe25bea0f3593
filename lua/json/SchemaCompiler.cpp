/*
 * Turns a schema already accepted by SchemaChecker into SchemaNode objects appended to the
 * caller's deque and returns the root's node. nodeFor gives each schema object, once its $ref
 * chain is followed, one node, made on first request and queued in mPending; compile() then fills
 * queued nodes until none remain, and filling may queue more. Because nodes are found by the
 * address of the resolved schema, a $ref back to an enclosing schema links to its existing node
 * instead of making a copy. The fill methods read values without checking their types again,
 * relying on the checker's refusals, and keep views and pointers into mRoot, which must outlive
 * the nodes.
 */
#include "SchemaCompiler.h"

namespace vuk::json {
namespace {

// The order sets the bits: typeBits of ["integer", "null"] is 1u << 2 | 1u << 3 = 12.
constexpr const char* kTypeNames[] = {"array", "boolean", "integer", "null", "number", "object", "string"};

std::string_view view(const Value& string) { return {string.GetString(), string.GetStringLength()}; }

bool is(const Value& name, std::string_view keyword) { return view(name) == keyword; }

unsigned typeBit(const Value& name) {
    for (unsigned i = 0; i < std::size(kTypeNames); ++i) {
        if (is(name, kTypeNames[i])) {
            return 1u << i;
        }
    }
    // A name outside the list adds no bit.
    return 0;
}

unsigned typeBits(const Value& type) {
    if (type.IsString()) {
        return typeBit(type);
    }
    unsigned bits = 0;
    for (const Value& name : type.GetArray()) {
        bits |= typeBit(name);
    }
    return bits;
}

}  // namespace

SchemaCompiler::SchemaCompiler(const Document& root, std::deque<SchemaNode>& nodes)
    : mRoot(root), mNodes(nodes) {}

const SchemaNode* SchemaCompiler::compile() {
    // The root has no parent, hence the empty Place.
    const SchemaNode* root = nodeFor(mRoot, {});
    while (!mPending.empty()) {
        Pending pending = mPending.back();
        mPending.pop_back();
        // fill may call nodeFor and queue more nodes, so the loop runs until filling adds none.
        fill(*pending.node, *pending.schema);
    }
    return root;
}

// The node of a schema, made and queued the first time; a $ref leads to the
// node of its target (the checker refused chains without end).
const SchemaNode* SchemaCompiler::nodeFor(const Value& schema, const SchemaNode::Place& place) {
    const Value* current = &schema;
    std::string pointer = "#";
    // Follows $ref to the final target, so a schema holding $ref is never filled itself and its
    // other keywords are ignored; this relies on the checker having refused chains that loop or
    // resolve to nothing.
    for (auto reference = current->FindMember("$ref"); reference != current->MemberEnd();
         reference = current->FindMember("$ref")) {
        Pointer resolved(reference->value.GetString(), reference->value.GetStringLength());
        current = resolved.Get(mRoot);
        pointer = stringifyPointer(resolved);
    }
    auto made = mMade.find(current);
    if (made != mMade.end()) {
        return made->second;
    }
    // A node reached through a $ref gets an empty Place and the last target's pointer; one reached
    // directly keeps its place and the pointer "#". Whichever path reaches a schema first decides
    // this. emplace_back on a deque leaves earlier nodes in place, so pointers held in mMade and
    // in other nodes stay valid.
    bool referenced = current != &schema;
    SchemaNode* node = &mNodes.emplace_back(referenced ? SchemaNode::Place() : place, std::move(pointer));
    mMade.emplace(current, node);
    mPending.push_back({node, current});
    return node;
}

std::vector<const SchemaNode*> SchemaCompiler::nodesFor(const Value& schemas, SchemaNode& parent,
                                                        const char* keyword) {
    std::vector<const SchemaNode*> nodes;
    nodes.reserve(schemas.Size());
    for (rapidjson::SizeType i = 0; i < schemas.Size(); ++i) {
        // Each element's Place carries its index in the array, e.g. 1 for the second allOf schema.
        nodes.push_back(nodeFor(schemas[i], {&parent, keyword, nullptr, static_cast<int>(i)}));
    }
    return nodes;
}

void SchemaCompiler::fill(SchemaNode& node, const Value& schema) {
    for (const auto& member : schema.GetObject()) {
        fillKeyword(node, member.name, member.value);
    }
}

void SchemaCompiler::fillKeyword(SchemaNode& node, const Value& name, const Value& value) {
    // Keywords with no branch here or in fillContainerKeyword, such as definitions, format or id,
    // compile to nothing; schemas under definitions are reached only through $ref.
    if (is(name, "type")) {
        node.types = typeBits(value);
    } else if (is(name, "enum")) {
        fillEnum(node, value);
    } else if (is(name, "allOf")) {
        node.appliedPart().allOf = nodesFor(value, node, "allOf");
    } else if (is(name, "anyOf")) {
        node.appliedPart().anyOf = nodesFor(value, node, "anyOf");
    } else if (is(name, "oneOf")) {
        node.appliedPart().oneOf = nodesFor(value, node, "oneOf");
    } else if (is(name, "not")) {
        node.appliedPart().notSchema = nodeFor(value, {&node, "not"});
    } else if (is(name, "minimum")) {
        // Bounds stay pointers to the document's values; nothing is converted here.
        node.numberPart().minimum = &value;
    } else if (is(name, "maximum")) {
        node.numberPart().maximum = &value;
    } else if (is(name, "exclusiveMinimum")) {
        node.numberPart().exclusiveMinimum = value.IsTrue();
    } else if (is(name, "exclusiveMaximum")) {
        node.numberPart().exclusiveMaximum = value.IsTrue();
    } else if (is(name, "multipleOf")) {
        node.numberPart().multipleOf = &value;
    } else if (is(name, "minLength")) {
        node.stringPart().minLength = value.GetUint64();
    } else if (is(name, "maxLength")) {
        node.stringPart().maxLength = value.GetUint64();
    } else if (is(name, "pattern")) {
        node.stringPart().pattern =
            std::make_unique<SchemaPattern>(value.GetString(), value.GetStringLength());
    } else {
        fillContainerKeyword(node, name, value);
    }
}

void SchemaCompiler::fillContainerKeyword(SchemaNode& node, const Value& name, const Value& value) {
    if (is(name, "properties")) {
        fillProperties(node, value);
    } else if (is(name, "patternProperties")) {
        fillPatterns(node, value);
    } else if (is(name, "additionalProperties")) {
        SchemaNode::Objects& objects = node.objectPart();
        // Anything but false allows additional properties; an object also supplies the schema they
        // must match.
        objects.additionalProperties = !value.IsFalse();
        objects.additionalPropertiesSchema =
            value.IsObject() ? nodeFor(value, {&node, "additionalProperties"}) : nullptr;
    } else if (is(name, "dependencies")) {
        fillDependencies(node, value);
    } else if (is(name, "required")) {
        fillRequired(node, value);
    } else if (is(name, "minProperties")) {
        node.objectPart().minProperties = value.GetUint64();
    } else if (is(name, "maxProperties")) {
        node.objectPart().maxProperties = value.GetUint64();
    } else if (is(name, "items")) {
        fillItems(node, value);
    } else if (is(name, "additionalItems")) {
        SchemaNode::Arrays& arrays = node.arrayPart();
        arrays.additionalItems = !value.IsFalse();
        arrays.additionalItemsSchema =
            value.IsObject() ? nodeFor(value, {&node, "additionalItems"}) : nullptr;
    } else if (is(name, "minItems")) {
        node.arrayPart().minItems = value.GetUint64();
    } else if (is(name, "maxItems")) {
        node.arrayPart().maxItems = value.GetUint64();
    } else if (is(name, "uniqueItems")) {
        node.arrayPart().uniqueItems = value.IsTrue();
    }
}

void SchemaCompiler::fillProperties(SchemaNode& node, const Value& properties) {
    auto& names = node.objectPart().names;
    names.reserve(names.size() + properties.MemberCount());
    for (const auto& member : properties.GetObject()) {
        // Keys are views into the document's strings; one names entry gathers the property schema,
        // dependency and required index of the same name.
        names[view(member.name)].property = nodeFor(member.value, {&node, "properties", &member.name});
    }
}

void SchemaCompiler::fillPatterns(SchemaNode& node, const Value& patterns) {
    for (const auto& member : patterns.GetObject()) {
        SchemaPattern pattern(member.name.GetString(), member.name.GetStringLength());
        node.objectPart().patternProperties.push_back(
            {std::move(pattern), nodeFor(member.value, {&node, "patternProperties", &member.name})});
    }
}

void SchemaCompiler::fillDependencies(SchemaNode& node, const Value& dependencies) {
    SchemaNode::Objects& objects = node.objectPart();
    objects.names.reserve(objects.names.size() + dependencies.MemberCount());
    for (const auto& member : dependencies.GetObject()) {
        SchemaNode::Dependency dependency;
        if (member.value.IsObject()) {
            dependency.schema = nodeFor(member.value, {&node, "dependencies", &member.name});
        } else {
            for (const Value& name : member.value.GetArray()) {
                dependency.names.push_back(view(name));
            }
        }
        // The names entry keeps this dependency's index in dependencies.
        objects.names[view(member.name)].dependency = static_cast<int>(objects.dependencies.size());
        objects.dependencies.push_back(std::move(dependency));
    }
}

void SchemaCompiler::fillRequired(SchemaNode& node, const Value& required) {
    SchemaNode::Objects& objects = node.objectPart();
    objects.names.reserve(objects.names.size() + required.Size());
    for (const Value& name : required.GetArray()) {
        int& index = objects.names[view(name)].required;
        // A name listed twice keeps its first index, so requiredCount counts distinct names: ["a",
        // "b", "a"] gives a and b the next two values and raises requiredCount by 2.
        if (index < 0) {
            index = static_cast<int>(objects.requiredCount++);
        }
    }
}

void SchemaCompiler::fillItems(SchemaNode& node, const Value& items) {
    SchemaNode::Arrays& arrays = node.arrayPart();
    if (items.IsObject()) {
        arrays.items = nodeFor(items, {&node, "items"});
    } else {
        // An array of schemas checks elements by position.
        arrays.tupleItems = true;
        arrays.tuple = nodesFor(items, node, "items");
    }
}

void SchemaCompiler::fillEnum(SchemaNode& node, const Value& values) {
    auto& enumValues = node.appliedPart().enumValues;
    enumValues = std::make_unique<ValueSet>(values);
    // The set is built over the enum array and receives the index of each of its elements.
    for (rapidjson::SizeType i = 0; i < values.Size(); ++i) {
        enumValues->insert(i);
    }
}

}  // namespace vuk::json
