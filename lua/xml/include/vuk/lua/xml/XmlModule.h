#pragma once

#include <lua.hpp>

// vuk.xml: parse and encode.
extern "C" int luaopen_vuk_xml(lua_State* L);
