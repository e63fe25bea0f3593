/*
 * Lua functions of the vuk.json module: array and object mark a given or new table, encode turns a
 * value into JSON text, and decode turns text back into a value. Both conversions run inside
 * vuk::guard, so C++ exceptions become Lua errors. encode keeps its output buffer in a LuaBox so
 * that a raised error cannot leak it.
 */
#include "vuk/lua/Helpers.h"
#include "vuk/lua/Json.h"
#include "vuk/lua/LuaBox.h"
#include "vuk/lua/ModuleRegistry.h"

namespace {

using vuk::LuaBox;
using vuk::json::Error;
using vuk::json::Kind;

// With no argument or nil, a fresh table is marked. Otherwise the first argument must be a table
// and anything after it is dropped, so the marked table is the single result.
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
        // Moving the box to index 1 shifts the value to index 2 and any options table to 3, which
        // is why the options are read before this step.
        lua_insert(L, 1);
        encoded = vuk::json::encode(L, 2, pretty, buffer, error);
        if (encoded) lua_pushlstring(L, buffer.GetString(), buffer.GetSize());
        // The buffer is destroyed before the guard returns, so on failure only the message text is
        // left to raise below.
        LuaBox::release(L, 1);
        return 0;
    });
    if (encoded) return 1;
    lua_pushstring(L, error.text());
    return lua_error(L);
}

int decode(lua_State* L) {
    size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    Error error;
    return vuk::guard(L, [&] {
        // The results are either the decoded value, or nil and the message.
        if (vuk::json::decode(L, text, length, error)) return 1;
        lua_pushnil(L);
        lua_pushstring(L, error.text());
        return 2;
    });
}

// The nullptr entry makes luaL_newlib store false under "null" as a placeholder, which
// luaopen_vuk_json then replaces.
const luaL_Reg kJsonFunctions[] = {
    {"array", array},  {"decode", decode}, {"encode", encode},
    {"null", nullptr}, {"object", object}, {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_vuk_json(lua_State* L) {
    luaL_newlib(L, kJsonFunctions);
    vuk::json::install(L);
    vuk::json::pushNull(L);
    lua_setfield(L, -2, "null");
    return 1;
}
