#pragma once

#include <lua.hpp>

// vuk.sys: clock, sleep, process id, directories, environment, platform.
extern "C" int luaopen_vuk_sys(lua_State* L);
