#include "SchemaCompiler.h"

#include <cstring>

namespace vuk::json {
namespace {

constexpr const char* kTypeNames[] = {"array", "boolean", "integer", "null", "number", "object", "string"};

bool is(const Value& name, const char* keyword) {
    return name.GetStringLength() == std::strlen(keyword) && name == keyword;
}

std::string_view view(const Value& string) { return {string.GetString(), string.GetStringLength()}; }

std::string child(const std::string& location, const char* keyword) { return location + "/" + keyword; }

std::string child(const std::string& location, const Value& name) {
    std::string result = location;
    appendPointerToken(result, name.GetString(), name.GetStringLength());
    return result;
}

unsigned typeBit(const Value& name) {
    for (unsigned i = 0; i < std::size(kTypeNames); ++i) {
        if (is(name, kTypeNames[i])) {
            return 1u << i;
        }
    }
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

SchemaCompiler::SchemaCompiler(const Document& root, std::vector<std::unique_ptr<SchemaNode>>& nodes)
    : mRoot(root), mNodes(nodes) {}

const SchemaNode* SchemaCompiler::compile() {
    const SchemaNode* root = nodeFor(mRoot, "#");
    while (!mPending.empty()) {
        Pending pending = mPending.back();
        mPending.pop_back();
        fill(*pending.node, *pending.schema);
    }
    return root;
}

// The node of a schema, made and queued the first time; a $ref leads to the
// node of its target (the checker refused chains without end).
const SchemaNode* SchemaCompiler::nodeFor(const Value& schema, std::string location) {
    const Value* current = &schema;
    for (auto reference = current->FindMember("$ref"); reference != current->MemberEnd();
         reference = current->FindMember("$ref")) {
        Pointer pointer(reference->value.GetString(), reference->value.GetStringLength());
        current = pointer.Get(mRoot);
        location = stringifyPointer(pointer);
    }
    auto made = mMade.find(current);
    if (made != mMade.end()) {
        return made->second;
    }
    mNodes.push_back(std::make_unique<SchemaNode>(std::move(location)));
    SchemaNode* node = mNodes.back().get();
    mMade.emplace(current, node);
    mPending.push_back({node, current});
    return node;
}

std::vector<const SchemaNode*> SchemaCompiler::nodesFor(const Value& schemas, const std::string& location) {
    std::vector<const SchemaNode*> nodes;
    nodes.reserve(schemas.Size());
    for (rapidjson::SizeType i = 0; i < schemas.Size(); ++i) {
        nodes.push_back(nodeFor(schemas[i], location + "/" + std::to_string(i)));
    }
    return nodes;
}

void SchemaCompiler::fill(SchemaNode& node, const Value& schema) {
    for (const auto& member : schema.GetObject()) {
        fillKeyword(node, member.name, member.value);
    }
}

void SchemaCompiler::fillKeyword(SchemaNode& node, const Value& name, const Value& value) {
    const std::string& at = node.location;
    if (is(name, "type")) {
        node.types = typeBits(value);
    } else if (is(name, "enum")) {
        fillEnum(node, value);
    } else if (is(name, "allOf")) {
        node.allOf = nodesFor(value, child(at, "allOf"));
    } else if (is(name, "anyOf")) {
        node.anyOf = nodesFor(value, child(at, "anyOf"));
    } else if (is(name, "oneOf")) {
        node.oneOf = nodesFor(value, child(at, "oneOf"));
    } else if (is(name, "not")) {
        node.notSchema = nodeFor(value, child(at, "not"));
    } else if (is(name, "properties")) {
        fillProperties(node, value, child(at, "properties"));
    } else if (is(name, "patternProperties")) {
        fillPatterns(node, value, child(at, "patternProperties"));
    } else if (is(name, "additionalProperties")) {
        node.additionalProperties = !value.IsFalse();
        node.additionalPropertiesSchema =
            value.IsObject() ? nodeFor(value, child(at, "additionalProperties")) : nullptr;
    } else if (is(name, "dependencies")) {
        fillDependencies(node, value, child(at, "dependencies"));
    } else if (is(name, "required")) {
        fillRequired(node, value);
    } else if (is(name, "items")) {
        fillItems(node, value, child(at, "items"));
    } else if (is(name, "additionalItems")) {
        node.additionalItems = !value.IsFalse();
        node.additionalItemsSchema =
            value.IsObject() ? nodeFor(value, child(at, "additionalItems")) : nullptr;
    } else if (is(name, "minimum")) {
        node.minimum = &value;
    } else if (is(name, "maximum")) {
        node.maximum = &value;
    } else if (is(name, "exclusiveMinimum")) {
        node.exclusiveMinimum = value.IsTrue();
    } else if (is(name, "exclusiveMaximum")) {
        node.exclusiveMaximum = value.IsTrue();
    } else if (is(name, "multipleOf")) {
        node.multipleOf = &value;
    } else if (is(name, "minLength")) {
        node.minLength = value.GetUint64();
    } else if (is(name, "maxLength")) {
        node.maxLength = value.GetUint64();
    } else if (is(name, "minItems")) {
        node.minItems = value.GetUint64();
    } else if (is(name, "maxItems")) {
        node.maxItems = value.GetUint64();
    } else if (is(name, "minProperties")) {
        node.minProperties = value.GetUint64();
    } else if (is(name, "maxProperties")) {
        node.maxProperties = value.GetUint64();
    } else if (is(name, "uniqueItems")) {
        node.uniqueItems = value.IsTrue();
    } else if (is(name, "pattern")) {
        node.pattern = std::make_unique<SchemaPattern>(value.GetString(), value.GetStringLength());
    }
}

void SchemaCompiler::fillProperties(SchemaNode& node, const Value& properties, const std::string& location) {
    node.names.reserve(node.names.size() + properties.MemberCount());
    for (const auto& member : properties.GetObject()) {
        node.names[view(member.name)].property = nodeFor(member.value, child(location, member.name));
    }
}

void SchemaCompiler::fillPatterns(SchemaNode& node, const Value& patterns, const std::string& location) {
    for (const auto& member : patterns.GetObject()) {
        SchemaPattern pattern(member.name.GetString(), member.name.GetStringLength());
        node.patternProperties.push_back(
            {std::move(pattern), nodeFor(member.value, child(location, member.name))});
    }
}

void SchemaCompiler::fillDependencies(SchemaNode& node, const Value& dependencies,
                                      const std::string& location) {
    node.names.reserve(node.names.size() + dependencies.MemberCount());
    for (const auto& member : dependencies.GetObject()) {
        SchemaNode::Dependency dependency;
        if (member.value.IsObject()) {
            dependency.schema = nodeFor(member.value, child(location, member.name));
        } else {
            for (const Value& name : member.value.GetArray()) {
                dependency.names.push_back(view(name));
            }
        }
        node.names[view(member.name)].dependency = static_cast<int>(node.dependencies.size());
        node.dependencies.push_back(std::move(dependency));
    }
}

void SchemaCompiler::fillRequired(SchemaNode& node, const Value& required) {
    node.names.reserve(node.names.size() + required.Size());
    for (const Value& name : required.GetArray()) {
        int& index = node.names[view(name)].required;
        if (index < 0) {
            index = static_cast<int>(node.requiredCount++);
        }
    }
}

void SchemaCompiler::fillItems(SchemaNode& node, const Value& items, const std::string& location) {
    if (items.IsObject()) {
        node.items = nodeFor(items, location);
    } else {
        node.tupleItems = true;
        node.tuple = nodesFor(items, location);
    }
}

void SchemaCompiler::fillEnum(SchemaNode& node, const Value& values) {
    node.enumValues = std::make_unique<ValueSet>(values.Size());
    for (const Value& value : values.GetArray()) {
        node.enumValues->insert(value);
    }
}

}  // namespace vuk::json
