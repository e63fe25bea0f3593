#pragma once

#include <lua.hpp>

// Puts the umbrella module "vuk" and every vuk submodule into the package
// preload table; a script reaches them with require("vuk") or require("vuk.json").
void vukRegisterModules(lua_State* L);

extern "C" int luaopen_vuk(lua_State* L);
