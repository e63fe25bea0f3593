#pragma once

#include <cstddef>
#include <lua.hpp>
#include <memory>
#include <string>

#include "vuk/lua/json/Json.h"

namespace vuk::json {

class JsonSchema_p;

// A JSON Schema compiled once and applied to many values. It implements
// draft-04: compile() refuses keywords of later drafts, references to other
// documents or to an 'id', and schemas that would apply themselves to one
// value without end, with a message naming the keyword. 'format' is not
// checked. Strings are checked as UTF-8: a zero byte or a byte that is not
// UTF-8 counts as U+FFFD. Compiling takes time linear in the schema,
// validating linear in the value (lua/README.md tells the order failures are
// found in).
//
// Like the rest of vuk::json, running out of memory throws std::bad_alloc.
class JsonSchema {
public:
    enum class Verdict { Valid, Invalid, NotJson };

    // Where a value fails: the value's location and the failing schema's, as
    // JSON pointers in text form ("#", "#/items/0/name"), and the keyword
    // ("schema" when none is known).
    struct Failure {
        std::string valueLocation;
        std::string keyword;
        std::string schemaLocation;

        // "does not satisfy 'minimum' at schema #/properties/age"
        std::string message() const;
    };

    JsonSchema();
    ~JsonSchema();
    JsonSchema(const JsonSchema&) = delete;
    JsonSchema& operator=(const JsonSchema&) = delete;
    JsonSchema(JsonSchema&&) noexcept;
    JsonSchema& operator=(JsonSchema&&) noexcept;

    // Compiles a schema given as a value or as JSON text; on failure the
    // previous schema, if any, stays and error holds the message.
    bool compile(const Value& schema, Error& error);
    bool compile(const char* text, size_t length, Error& error);
    bool compiled() const { return mImpl != nullptr; }

    // On a compiled schema only. false fills failure; a value nested deeper
    // than vuk::json reads or writes (kMaxDepth) fails with keyword "schema".
    bool validate(const Value& value, Failure& failure) const;
    // The Lua value at index, fed as vuk::json::write feeds it (a string is a
    // string, not JSON text). NotJson, with error set, when the value cannot
    // be fed (a function, a table nested too deeply, ...). Raises no Lua error.
    Verdict validate(lua_State* L, int index, Failure& failure, Error& error) const;

private:
    // Checks and compiles the schema impl holds; keeps it when it passes.
    bool adopt(std::unique_ptr<JsonSchema_p> impl, Error& error);

    std::unique_ptr<JsonSchema_p> mImpl;
};

}  // namespace vuk::json
