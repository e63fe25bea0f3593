#pragma once

#include <lua.hpp>

// vuk.json: encode, decode, null and schema validation.
extern "C" int luaopen_vuk_json(lua_State* L);
