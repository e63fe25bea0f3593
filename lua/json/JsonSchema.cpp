/*
 * Turns a JSON schema, given as a value or as text, into compiled nodes and checks values against
 * them. Each compile builds a JsonSchema_p holding its own copy of the schema, and adopt checks
 * that copy, compiles nodes pointing into it and replaces mImpl only on success. Both validate
 * calls walk the compiled root with a SchemaRun, so a compile must succeed first.
 */
#include "vuk/lua/json/JsonSchema.h"

#include "JsonSchema_p.h"
#include "SchemaChecker.h"
#include "SchemaCompiler.h"
#include "SchemaRun.h"

namespace vuk::json {

std::string JsonSchema::Failure::message() const {
    return "does not satisfy '" + keyword + "' at schema " + schemaLocation;
}

JsonSchema::JsonSchema() = default;

JsonSchema::~JsonSchema() = default;

JsonSchema::JsonSchema(JsonSchema&&) noexcept = default;

JsonSchema& JsonSchema::operator=(JsonSchema&&) noexcept = default;

bool JsonSchema::compile(const Value& schema, Error& error) {
    // depth stops counting just past the limit, so a result above kMaxDepth means the schema is
    // too deep.
    if (depth(schema, kMaxDepth) > kMaxDepth) {
        return error.set("nested too deeply (over %d levels)", kMaxDepth);
    }
    auto impl = std::make_unique<JsonSchema_p>();
    impl->mSource.CopyFrom(schema, impl->mSource.GetAllocator());
    return adopt(std::move(impl), error);
}

bool JsonSchema::compile(const char* text, size_t length, Error& error) {
    // Read straight into the copy the nodes point into.
    auto impl = std::make_unique<JsonSchema_p>();
    return toDocument(text, length, impl->mSource, error) && adopt(std::move(impl), error);
}

bool JsonSchema::adopt(std::unique_ptr<JsonSchema_p> impl, Error& error) {
    SchemaChecker checker(impl->mSource, error);
    if (!checker.check()) {
        return false;
    }
    // The nodes point into mSource; the heap-held impl keeps that address when it moves into
    // mImpl.
    impl->mRoot = SchemaCompiler(impl->mSource, impl->mNodes).compile();
    mImpl = std::move(impl);
    return true;
}

bool JsonSchema::validate(const Value& value, Failure& failure) const {
    // Values read or written by vuk::json are never deeper; the run's
    // recursion follows the depth.
    if (depth(value, kMaxDepth) > kMaxDepth) {
        failure = {"#", "schema", "#"};
        return false;
    }
    return SchemaRun(failure).check(*mImpl->mRoot, value);
}

JsonSchema::Verdict JsonSchema::validate(lua_State* L, int index, Failure& failure, Error& error) const {
    Document value;
    bool written = false;
    // write refuses values past kMaxDepth, so this path needs no separate depth check.
    auto generate = [&](Document& handler) { return written = write(L, index, handler, error, 0); };
    value.Populate(generate);
    if (!written) {
        return Verdict::NotJson;
    }
    return SchemaRun(failure).check(*mImpl->mRoot, value) ? Verdict::Valid : Verdict::Invalid;
}

}  // namespace vuk::json
