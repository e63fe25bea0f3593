#pragma once

#include <lua.hpp>

// vuk.mcp: serve(definition), raw(t) and protocolVersion.
extern "C" int luaopen_vuk_mcp(lua_State* L);
