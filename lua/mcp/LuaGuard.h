#pragma once

#include <cstdio>
#include <exception>
#include <lua.hpp>
#include <new>

namespace vuk::mcp {

// Runs the body of a Lua C function. A C++ exception must not unwind through
// Lua's C frames, so it is caught here and raised as a Lua error once the
// body's frames are gone.
template <typename Body>
int guarded(lua_State* L, Body&& body) {
    char message[160] = "not enough memory";
    try {
        return body();
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof(message), "%s", e.what());
    }
    lua_pushstring(L, message);
    return lua_error(L);
}

}  // namespace vuk::mcp
