#pragma once

#include <lua.hpp>

// vuk.log: messages to the log sink at a level.
extern "C" int luaopen_vuk_log(lua_State* L);
