#include "vuk/lua/log/LogModule.h"

#include <cstring>

#include "vuk/lua/log/Log.h"

namespace {

using vuk::log::Level;

// The arguments as tostring shows them, joined by tabs.
int writeArguments(lua_State* L, Level level) {
    int count = lua_gettop(L);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (int i = 1; i <= count; ++i) {
        if (i > 1) {
            luaL_addchar(&buffer, '\t');
        }
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    size_t length = 0;
    const char* message = lua_tolstring(L, -1, &length);
    vuk::log::write(level, message, length);
    return 0;
}

int logDebug(lua_State* L) { return writeArguments(L, Level::Debug); }

int logInfo(lua_State* L) { return writeArguments(L, Level::Info); }

int logWarn(lua_State* L) { return writeArguments(L, Level::Warn); }

int logError(lua_State* L) { return writeArguments(L, Level::Error); }

int getLevel(lua_State* L) {
    lua_pushstring(L, vuk::log::levelName(vuk::log::level()));
    return 1;
}

int setLevel(lua_State* L) {
    size_t length = 0;
    const char* name = luaL_checklstring(L, 1, &length);
    Level level;
    // A name with a zero byte in it is no level name, whatever comes before the zero.
    if (std::strlen(name) != length || !vuk::log::parseLevel(name, level)) {
        // Built from the whole argument: a format would stop at its zero byte.
        luaL_where(L, 1);
        lua_pushliteral(L, "unknown log level '");
        lua_pushvalue(L, 1);
        lua_pushliteral(L, "'");
        lua_concat(L, 4);
        return lua_error(L);
    }
    vuk::log::setLevel(level);
    return 0;
}

const luaL_Reg kLogFunctions[] = {
    {"debug", logDebug},    {"error", logError}, {"getlevel", getLevel}, {"info", logInfo},
    {"setlevel", setLevel}, {"warn", logWarn},   {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_vuk_log(lua_State* L) {
    luaL_newlib(L, kLogFunctions);
    return 1;
}
