/*
 * Turns handler values into the text the server sends and reads a few facts about Lua tables.
 * Tables go through the JSON encoder, and other values go through luaL_tolstring under lua_pcall,
 * so an erroring __tostring becomes a message instead of a Lua error. The remaining helpers
 * classify a handler's two results, look for the raw marker in a metatable and spot bare empty
 * tables.
 */
#include "ValueText.h"

#include "vuk/lua/json/Json.h"

namespace vuk::mcp {
namespace {

int convert(lua_State* L) {
    // luaL_tolstring pushes the text as this function's single result.
    luaL_tolstring(L, 1, nullptr);
    return 1;
}

}  // namespace

bool toJson(lua_State* L, int index, std::string& out, std::string& error) {
    vuk::json::Error failure;
    if (vuk::json::encode(L, index, false, out, failure)) {
        return true;
    }
    error = failure.text();
    return false;
}

bool toText(lua_State* L, int index, std::string& out, std::string& error) {
    if (lua_istable(L, index)) {
        return toJson(L, index, out, error);
    }
    // Made absolute before anything is pushed, since the pushes would shift a relative index.
    index = lua_absindex(L, index);
    lua_pushcfunction(L, convert);
    lua_pushvalue(L, index);
    int status = lua_pcall(L, 1, 1, 0);
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    // On failure the error object is at -1 and becomes the message; an error object with no string
    // form gets the fixed text.
    std::string& target = status == LUA_OK ? out : error;
    target = text ? std::string(text, length) : "the value has no text form";
    lua_pop(L, 1);
    return status == LUA_OK;
}

std::string fieldText(lua_State* L, int table, const char* field, bool numbers) {
    int type = lua_getfield(L, table, field);
    std::string text;
    if (type == LUA_TSTRING || (numbers && type == LUA_TNUMBER)) {
        size_t length = 0;
        const char* value = lua_tolstring(L, -1, &length);
        text.assign(value, length);
    }
    lua_pop(L, 1);
    return text;
}

bool isRaw(lua_State* L, int index) {
    // lua_getmetatable pushes nothing when there is no metatable, so only the found case pops two.
    // lua_rawget reads the marker without running __index.
    if (!lua_istable(L, index) || !lua_getmetatable(L, index)) {
        return false;
    }
    lua_pushliteral(L, "__vukmcpraw");
    lua_rawget(L, -2);
    bool raw = lua_toboolean(L, -1);
    lua_pop(L, 2);
    return raw;
}

Outcome outcomeOf(lua_State* L) {
    // Any non-nil second value after nil counts as Failed; with a non-nil first value, the second
    // is ignored.
    if (lua_isnil(L, -2)) {
        return lua_isnil(L, -1) ? Outcome::Nothing : Outcome::Failed;
    }
    return isRaw(L, -2) ? Outcome::Raw : Outcome::Value;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool isBareEmptyTable(lua_State* L, int index) {
    index = lua_absindex(L, index);
    if (!lua_istable(L, index)) {
        return false;
    }
    if (lua_getmetatable(L, index)) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushnil(L);
    // lua_next pushes a key and a value only when an entry exists, hence the pop of two.
    if (lua_next(L, index)) {
        lua_pop(L, 2);
        return false;
    }
    return true;
}

}  // namespace vuk::mcp
