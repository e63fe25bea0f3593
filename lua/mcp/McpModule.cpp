/*
 * Holds the Lua entry points of the vuk.mcp module. raw tags a table with a shared metatable.
 * serve pushes a Server onto the Lua stack, configures and starts it from the options table, runs
 * it until it ends and then stops it.
 */
#include "vuk/lua/mcp/McpModule.h"

#include <csignal>

#include "Server.h"
#include "vuk/lua/core/Helpers.h"

namespace {

using vuk::mcp::Server;

constexpr const char* kRawMeta = "vuk.mcp.raw";

int raw(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    // The metatable is created and flagged once per Lua state; later calls take it from the
    // registry.
    if (luaL_newmetatable(L, kRawMeta)) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "__vukmcpraw");
    }
    lua_setmetatable(L, 1);
    return 1;
}

// Raised from the server's own text: no C++ object is alive in this frame.
int fail(lua_State* L, Server* server) {
    lua_pushlstring(L, server->getLastError().data(), server->getLastError().size());
    return lua_error(L);
}

int serve(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    Server* server = nullptr;
    vuk::guard(L, [&] {
        server = Server::push(L);
        return 0;
    });
    // If configure or start fails, the error is raised from the server's own message only after
    // the guarded call has returned.
    bool started = vuk::guard(L, [&] { return server->configure(1) && server->start() ? 1 : 0; });
    if (!started) {
        return fail(L, server);
    }
    bool terminated = false;
    vuk::guard(L, [&] {
        server->run(1, 2);
        server->stop();
        terminated = server->terminated();
        return 0;
    });
    // SIGTERM has its own disposition again: it ends the process as it would have.
    if (terminated) {
        raise(SIGTERM);
    }
    lua_pushboolean(L, 1);
    return 1;
}

const luaL_Reg kMcpFunctions[] = {
    {"raw", raw},
    {"serve", serve},
    {"protocolVersion", nullptr},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_vuk_mcp(lua_State* L) {
    luaL_newlib(L, kMcpFunctions);
    lua_pushstring(L, Server::kProtocolVersion);
    lua_setfield(L, -2, "protocolVersion");
    return 1;
}
