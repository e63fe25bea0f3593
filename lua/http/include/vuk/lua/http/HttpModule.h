#pragma once

#include <lua.hpp>

// vuk.http: requests to loopback servers.
extern "C" int luaopen_vuk_http(lua_State* L);
