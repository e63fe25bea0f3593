#pragma once

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>

#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <string>

#include "vuk/lua/json/JsonAllocator.h"
#include "vuk/lua/json/JsonDepthGuard.h"
#include "vuk/lua/json/JsonError.h"

// Lua values to JSON text and back, on rapidjson. Shared by vuk.json, the
// schema validation and the MCP server.
//
// Every allocation of this code throws std::bad_alloc when memory runs out
// (rapidjson's own types would write through a null pointer); a Lua C function
// turns that into Lua's memory error with vuk::guard. None of these functions
// raises a Lua error except push and decode, which keep their C++ state in a
// LuaBox while they build Lua values.
namespace vuk::json {

using Value = rapidjson::GenericValue<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<JsonAllocator>>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<JsonAllocator>,
                                            JsonAllocator>;
using Pointer = rapidjson::GenericPointer<Value, JsonAllocator>;
using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonAllocator>;

enum class Kind { Array = 0, Object = 1 };

// Creates the null value and the array and object marks once per state.
void install(lua_State* L);
void pushNull(lua_State* L);
bool isNull(lua_State* L, int index);
void mark(lua_State* L, int index, Kind kind);
// An unmarked table is an array when all its keys are positive integers and
// the holes below the largest, n, are at most half of n; holes are written as
// null. length: n, the array's length (for a marked array: its largest
// positive integer key).
Kind kindOf(lua_State* L, int index);
Kind kindOf(lua_State* L, int index, lua_Integer& length);

// Feeds the Lua value at index to a rapidjson handler (a writer, a document,
// a schema validator). A handler that refuses a value leaves error empty.
// Raises no Lua error: nothing here allocates Lua memory.
template <typename Handler>
bool write(lua_State* L, int index, Handler& handler, Error& error, int depth);

bool encode(lua_State* L, int index, bool pretty, std::string& out, Error& error);
bool encode(lua_State* L, int index, bool pretty, StringBuffer& out, Error& error);
// Pushes the decoded value; on failure pushes nothing.
bool decode(lua_State* L, const char* text, size_t length, Error& error);
// Pushes the Lua form of a value that passed the depth check (nil otherwise).
void push(lua_State* L, const Value& value);
// A Lua string is taken as JSON text; any other value is converted.
bool toDocument(lua_State* L, int index, Document& document, Error& error);
// JSON text read as decode reads it (offsets, depth limit, trailing text).
bool toDocument(const char* text, size_t length, Document& document, Error& error);
std::string stringifyPointer(const Pointer& pointer);
// Appends "/" and the token, with "~" written as "~0" and "/" as "~1".
void appendPointerToken(std::string& text, const char* token, size_t length);
int depth(const Value& value, int limit);

namespace detail {

// The text Lua's tostring gives the number at index, written into buffer
// without allocating Lua memory; returns its length.
size_t numberText(lua_State* L, int index, char (&buffer)[64]);

template <typename Handler>
bool writeNumber(lua_State* L, int index, Handler& handler, Error& error) {
    if (lua_isinteger(L, index)) {
        return handler.Int64(static_cast<int64_t>(lua_tointeger(L, index)));
    }
    double value = static_cast<double>(lua_tonumber(L, index));
    if (!std::isfinite(value)) {
        return error.set("cannot encode %g: JSON has no infinity and no NaN", value);
    }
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
            char key[64];
            length = numberText(L, -2, key);
            return handler.Key(key, static_cast<rapidjson::SizeType>(length), true);
        }
        default:
            return error.set("cannot use a %s as an object key", luaL_typename(L, -2));
    }
}

template <typename Handler>
bool writeObject(lua_State* L, int index, Handler& handler, Error& error, int depth) {
    if (!handler.StartObject()) {
        return false;
    }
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
bool writeArray(lua_State* L, int index, lua_Integer length, Handler& handler, Error& error, int depth) {
    if (!handler.StartArray()) {
        return false;
    }
    for (lua_Integer i = 1; i <= length; ++i) {
        lua_rawgeti(L, index, i);
        bool ok = write(L, lua_gettop(L), handler, error, depth + 1);
        lua_pop(L, 1);
        if (!ok) {
            return false;
        }
    }
    return handler.EndArray(static_cast<rapidjson::SizeType>(length));
}

}  // namespace detail

template <typename Handler>
bool write(lua_State* L, int index, Handler& handler, Error& error, int depth) {
    // The value at depth d is level d + 1: the same 100 levels decoding accepts.
    if (depth >= kMaxDepth) {
        return error.set("nested too deeply (over %d levels)", kMaxDepth);
    }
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
        case LUA_TTABLE: {
            if (!lua_checkstack(L, 4)) {
                return error.set("out of stack space while encoding");
            }
            lua_Integer length = 0;
            if (kindOf(L, index, length) == Kind::Array) {
                return detail::writeArray(L, index, length, handler, error, depth);
            }
            return detail::writeObject(L, index, handler, error, depth);
        }
        case LUA_TUSERDATA:
            if (isNull(L, index)) {
                return handler.Null();
            }
            return error.set("cannot encode a userdata");
        default:
            return error.set("cannot encode a %s", luaL_typename(L, index));
    }
}

}  // namespace vuk::json
