#pragma once

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <string>

#include "vuk/lua/JsonDepthGuard.h"
#include "vuk/lua/JsonError.h"

// Lua values to JSON text and back, on rapidjson. Shared by vuk.json, the
// schema validation and the MCP server.
namespace vuk::json {

enum class Kind { Array = 0, Object = 1 };

// Creates the null value and the array and object marks once per state.
void install(lua_State* L);
void pushNull(lua_State* L);
bool isNull(lua_State* L, int index);
void mark(lua_State* L, int index, Kind kind);
// An unmarked table is an array exactly when its keys are 1..n without gaps.
Kind kindOf(lua_State* L, int index);

// Feeds the Lua value at index to a rapidjson handler (a writer, a document,
// a schema validator). A handler that refuses a value leaves error empty.
template <typename Handler>
bool write(lua_State* L, int index, Handler& handler, Error& error, int depth);

bool encode(lua_State* L, int index, bool pretty, std::string& out, Error& error);
// Pushes the decoded value; on failure pushes nothing.
bool decode(lua_State* L, const char* text, size_t length, Error& error);
// Pushes the Lua form of a value that passed the depth check (nil otherwise).
void push(lua_State* L, const rapidjson::Value& value);
// A Lua string is taken as JSON text; any other value is converted.
bool toDocument(lua_State* L, int index, rapidjson::Document& document, Error& error);
std::string stringifyPointer(const rapidjson::Pointer& pointer);
int depth(const rapidjson::Value& value, int limit);

namespace detail {

template <typename Handler>
bool writeNumber(lua_State* L, int index, Handler& handler, Error& error) {
    if (lua_isinteger(L, index)) return handler.Int64(static_cast<int64_t>(lua_tointeger(L, index)));
    double value = static_cast<double>(lua_tonumber(L, index));
    if (!std::isfinite(value)) return error.set("cannot encode %g: JSON has no infinity and no NaN", value);
    return handler.Double(value);
}

// The key sits at -2, its value at -1.
template <typename Handler>
bool writeKey(lua_State* L, Handler& handler, Error& error) {
    size_t length = 0;
    switch (lua_type(L, -2)) {
        case LUA_TSTRING: {
            const char* key = lua_tolstring(L, -2, &length);
            return handler.Key(key, static_cast<rapidjson::SizeType>(length), true);
        }
        case LUA_TNUMBER: {
            // Converted on a copy: converting the key itself would upset lua_next.
            lua_pushvalue(L, -2);
            const char* key = lua_tolstring(L, -1, &length);
            bool ok = handler.Key(key, static_cast<rapidjson::SizeType>(length), true);
            lua_pop(L, 1);
            return ok;
        }
        default:
            return error.set("cannot use a %s as an object key", luaL_typename(L, -2));
    }
}

template <typename Handler>
bool writeObject(lua_State* L, int index, Handler& handler, Error& error, int depth) {
    if (!handler.StartObject()) return false;
    rapidjson::SizeType count = 0;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        bool ok = writeKey(L, handler, error) && write(L, lua_gettop(L), handler, error, depth + 1);
        lua_pop(L, 1);
        if (!ok) {
            lua_pop(L, 1);
            return false;
        }
        ++count;
    }
    return handler.EndObject(count);
}

template <typename Handler>
bool writeArray(lua_State* L, int index, Handler& handler, Error& error, int depth) {
    if (!handler.StartArray()) return false;
    lua_Integer length = static_cast<lua_Integer>(lua_rawlen(L, index));
    for (lua_Integer i = 1; i <= length; ++i) {
        lua_rawgeti(L, index, i);
        bool ok = write(L, lua_gettop(L), handler, error, depth + 1);
        lua_pop(L, 1);
        if (!ok) return false;
    }
    return handler.EndArray(static_cast<rapidjson::SizeType>(length));
}

}  // namespace detail

template <typename Handler>
bool write(lua_State* L, int index, Handler& handler, Error& error, int depth) {
    // The value at depth d is level d + 1: the same 100 levels decoding accepts.
    if (depth >= kMaxDepth) return error.set("nested too deeply (over %d levels)", kMaxDepth);
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
        case LUA_TNIL:
            return handler.Null();
        case LUA_TBOOLEAN:
            return handler.Bool(lua_toboolean(L, index) != 0);
        case LUA_TNUMBER:
            return detail::writeNumber(L, index, handler, error);
        case LUA_TSTRING: {
            size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            return handler.String(text, static_cast<rapidjson::SizeType>(length), true);
        }
        case LUA_TTABLE:
            if (!lua_checkstack(L, 4)) return error.set("out of stack space while encoding");
            if (kindOf(L, index) == Kind::Array) return detail::writeArray(L, index, handler, error, depth);
            return detail::writeObject(L, index, handler, error, depth);
        case LUA_TUSERDATA:
            if (isNull(L, index)) return handler.Null();
            return error.set("cannot encode a userdata");
        default:
            return error.set("cannot encode a %s", luaL_typename(L, index));
    }
}

}  // namespace vuk::json
