#include "vuk/lua/json/JsonModule.h"

#include "vuk/lua/core/Helpers.h"
#include "vuk/lua/core/LuaBox.h"
#include "vuk/lua/json/Json.h"
#include "vuk/lua/json/JsonSchema.h"

namespace {

using vuk::LuaBox;
using vuk::json::Error;
using vuk::json::JsonSchema;
using vuk::json::Kind;

// What validate keeps in a LuaBox while it pushes Lua values.
struct Validation {
    vuk::json::Document document;
    JsonSchema schema;
    JsonSchema::Failure failure;
};

int markTable(lua_State* L, Kind kind) {
    if (lua_isnoneornil(L, 1)) {
        lua_settop(L, 0);
        lua_newtable(L);
    } else {
        luaL_checktype(L, 1, LUA_TTABLE);
        lua_settop(L, 1);
    }
    vuk::json::mark(L, 1, kind);
    return 1;
}

int array(lua_State* L) { return markTable(L, Kind::Array); }

int object(lua_State* L) { return markTable(L, Kind::Object); }

int encode(lua_State* L) {
    bool pretty = false;
    if (lua_istable(L, 2)) {
        lua_getfield(L, 2, "pretty");
        pretty = lua_toboolean(L, -1);
        lua_pop(L, 1);
    }
    Error error;
    bool encoded = false;
    vuk::guard(L, [&] {
        // The text waits in a box below the arguments (a missing value stays
        // missing): pushing the text may raise a memory error.
        auto& buffer = LuaBox::push<vuk::json::StringBuffer>(L);
        lua_insert(L, 1);
        encoded = vuk::json::encode(L, 2, pretty, buffer, error);
        if (encoded) {
            lua_pushlstring(L, buffer.GetString(), buffer.GetSize());
        }
        LuaBox::release(L, 1);
        return 0;
    });
    if (encoded) {
        return 1;
    }
    lua_pushstring(L, error.text());
    return lua_error(L);
}

int decode(lua_State* L) {
    size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    Error error;
    return vuk::guard(L, [&] {
        if (vuk::json::decode(L, text, length, error)) {
            return 1;
        }
        lua_pushnil(L);
        lua_pushstring(L, error.text());
        return 2;
    });
}

// The schema at index 1: JSON text is read straight into the schema's own
// copy, a table converted first.
bool compileSchema(lua_State* L, Validation& validation, Error& error) {
    if (lua_type(L, 1) == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, 1, &length);
        return validation.schema.compile(text, length, error);
    }
    return vuk::json::toDocument(L, 1, validation.document, error) &&
           validation.schema.compile(validation.document, error);
}

// validate(schema, value): true, or nil, the value's location and a message.
// A schema that cannot be read or compiled raises its message.
int validate(lua_State* L) {
    if (!lua_istable(L, 1) && lua_type(L, 1) != LUA_TSTRING) {
        luaL_typeerror(L, 1, "table");
    }
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    Error error;
    return vuk::guard(L, [&] {
        auto& validation = LuaBox::push<Validation>(L);
        bool compiled = compileSchema(L, validation, error);
        JsonSchema::Verdict verdict = JsonSchema::Verdict::NotJson;
        if (compiled) {
            verdict = validation.schema.validate(L, 2, validation.failure, error);
        }
        if (verdict == JsonSchema::Verdict::NotJson) {
            lua_pushstring(L, error.text());
            return lua_error(L);
        }
        if (verdict == JsonSchema::Verdict::Valid) {
            lua_pushboolean(L, 1);
            return 1;
        }
        lua_pushnil(L);
        const JsonSchema::Failure& failure = validation.failure;
        lua_pushlstring(L, failure.valueLocation.data(), failure.valueLocation.size());
        std::string message = failure.message();
        lua_pushlstring(L, message.data(), message.size());
        return 3;
    });
}

const luaL_Reg kJsonFunctions[] = {
    {"array", array},   {"decode", decode},     {"encode", encode}, {"null", nullptr},
    {"object", object}, {"validate", validate}, {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_vuk_json(lua_State* L) {
    luaL_newlib(L, kJsonFunctions);
    vuk::json::install(L);
    vuk::json::pushNull(L);
    lua_setfield(L, -2, "null");
    return 1;
}
