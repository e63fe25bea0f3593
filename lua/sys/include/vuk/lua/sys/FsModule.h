#pragma once

#include <lua.hpp>

// vuk.fs: files and folders.
extern "C" int luaopen_vuk_fs(lua_State* L);
