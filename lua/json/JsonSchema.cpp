#include "vuk/lua/json/JsonSchema.h"

#include <new>

#include "JsonSchema_p.h"
#include "SchemaChecker.h"
#include "vuk/lua/json/Utf8.h"

namespace vuk::json {
namespace {

// Passes events on to the validator with every string made well-formed UTF-8
// without zero bytes: rapidjson's regex engine reads past the end of a
// string that ends inside a UTF-8 sequence and stops at a zero byte, and
// its length keywords skip strings it cannot decode.
class CleanStrings {
public:
    using Ch = char;

    explicit CleanStrings(SchemaValidator& validator) : mValidator(validator) {}

    bool Null() { return mValidator.Null(); }
    bool Bool(bool b) { return mValidator.Bool(b); }
    bool Int(int i) { return mValidator.Int(i); }
    bool Uint(unsigned u) { return mValidator.Uint(u); }
    bool Int64(int64_t i) { return mValidator.Int64(i); }
    bool Uint64(uint64_t u) { return mValidator.Uint64(u); }
    bool Double(double d) { return mValidator.Double(d); }
    bool RawNumber(const Ch* s, rapidjson::SizeType length, bool copy) {
        return mValidator.RawNumber(s, length, copy);
    }
    bool String(const Ch* s, rapidjson::SizeType length, bool copy) {
        if (isCleanUtf8(s, length, false)) {
            return mValidator.String(s, length, copy);
        }
        std::string clean = cleanUtf8(s, length);
        return mValidator.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()), true);
    }
    bool Key(const Ch* s, rapidjson::SizeType length, bool copy) {
        if (isCleanUtf8(s, length, false)) {
            return mValidator.Key(s, length, copy);
        }
        std::string clean = cleanUtf8(s, length);
        return mValidator.Key(clean.data(), static_cast<rapidjson::SizeType>(clean.size()), true);
    }
    bool StartObject() { return mValidator.StartObject(); }
    bool EndObject(rapidjson::SizeType count) { return mValidator.EndObject(count); }
    bool StartArray() { return mValidator.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return mValidator.EndArray(count); }

private:
    SchemaValidator& mValidator;
};

// Runs feed with a fresh validator and reports its verdict. After an
// exception (memory ran out) the validator is abandoned, not destroyed:
// rapidjson leaves its state half-built then, and destroying it would free
// pointers it never set. The memory it holds is lost instead.
template <typename Feed>
bool runValidator(const SchemaDocument& schema, JsonSchema::Failure& failure, Feed&& feed) {
    alignas(SchemaValidator) unsigned char storage[sizeof(SchemaValidator)];
    auto* validator = new (storage) SchemaValidator(schema);
    CleanStrings clean(*validator);
    feed(clean);
    bool valid = validator->IsValid();
    if (!valid) {
        failure.valueLocation = stringifyPointer(validator->GetInvalidDocumentPointer());
        const char* keyword = validator->GetInvalidSchemaKeyword();
        failure.keyword = keyword ? keyword : "schema";
        failure.schemaLocation = stringifyPointer(validator->GetInvalidSchemaPointer());
    }
    validator->~SchemaValidator();
    return valid;
}

}  // namespace

std::string JsonSchema::Failure::message() const {
    return "does not satisfy '" + keyword + "' at schema " + schemaLocation;
}

JsonSchema::JsonSchema() = default;

JsonSchema::~JsonSchema() = default;

JsonSchema::JsonSchema(JsonSchema&&) noexcept = default;

JsonSchema& JsonSchema::operator=(JsonSchema&&) noexcept = default;

bool JsonSchema::compile(const Value& schema, Error& error) {
    if (depth(schema, kMaxDepth) > kMaxDepth) {
        return error.set("nested too deeply (over %d levels)", kMaxDepth);
    }
    auto impl = std::make_unique<JsonSchema_p>(schema);
    SchemaChecker checker(impl->mSource, error);
    if (!checker.check()) {
        return false;
    }
    impl->mCompiled = std::make_unique<SchemaDocument>(impl->mSource);
    mImpl = std::move(impl);
    return true;
}

bool JsonSchema::compile(const char* text, size_t length, Error& error) {
    Document document;
    return toDocument(text, length, document, error) && compile(document, error);
}

bool JsonSchema::validate(const Value& value, Failure& failure) const {
    return runValidator(*mImpl->mCompiled, failure, [&](CleanStrings& clean) { value.Accept(clean); });
}

JsonSchema::Verdict JsonSchema::validate(lua_State* L, int index, Failure& failure, Error& error) const {
    bool valid = runValidator(*mImpl->mCompiled, failure,
                              [&](CleanStrings& clean) { write(L, index, clean, error, 0); });
    if (!error.empty()) {
        return Verdict::NotJson;
    }
    return valid ? Verdict::Valid : Verdict::Invalid;
}

}  // namespace vuk::json
