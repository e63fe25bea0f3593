#pragma once

#include <lua.hpp>

// vuk.proc: run programs without a shell.
extern "C" int luaopen_vuk_proc(lua_State* L);
