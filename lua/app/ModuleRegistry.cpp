/*
 * Makes the vuk modules loadable. Each submodule's open function goes into the preload table as
 * "vuk.<name>". "vuk" itself opens a table with a version field whose __index metamethod requires
 * a listed submodule on first use and caches it in that table.
 */
#include "vuk/lua/app/ModuleRegistry.h"

#include <cstring>

#include "vuk/lua/http/HttpModule.h"
#include "vuk/lua/json/Json.h"
#include "vuk/lua/json/JsonModule.h"
#include "vuk/lua/log/LogModule.h"
#include "vuk/lua/mcp/McpModule.h"
#include "vuk/lua/proc/ProcessModule.h"
#include "vuk/lua/sys/FsModule.h"
#include "vuk/lua/sys/SysModule.h"
#include "vuk/lua/xml/XmlModule.h"

namespace {

struct Module {
    const char* name;
    lua_CFunction open;
};

// Each module is listed here once it exists; vuk.<name> knows only these.
constexpr Module kModules[] = {
    {"fs", luaopen_vuk_fs},   {"http", luaopen_vuk_http}, {"json", luaopen_vuk_json},
    {"log", luaopen_vuk_log}, {"mcp", luaopen_vuk_mcp},   {"proc", luaopen_vuk_proc},
    {"sys", luaopen_vuk_sys}, {"xml", luaopen_vuk_xml},
};

// Linear search of kModules by exact name.
bool isModule(const char* name) {
    for (const Module& module : kModules) {
        if (std::strcmp(module.name, name) == 0) {
            return true;
        }
    }
    return false;
}

// __index of the umbrella table: loads a submodule on first access and keeps it.
int vuk_index(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const char* name = lua_tostring(L, 2);
    // Non-string keys and names not in kModules give nil rather than an error.
    if (!name || !isModule(name)) {
        return 0;
    }
    lua_getglobal(L, "require");
    lua_pushfstring(L, "vuk.%s", name);
    // An error from require propagates out of the field access.
    lua_call(L, 1, 1);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    // Storing raw under the original key means later accesses find the field and never reach
    // __index again. E.g. the first vuk.json calls require("vuk.json"), and the second just reads
    // the field.
    lua_rawset(L, 1);
    return 1;
}

}  // namespace

extern "C" int luaopen_vuk(lua_State* L) {
    luaL_checkversion(L);
    lua_createtable(L, 0, 1);
    lua_pushinteger(L, 1);
    lua_setfield(L, -2, "version");
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, vuk_index);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    return 1;
}

void vukRegisterModules(lua_State* L) {
    vuk::json::install(L);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, luaopen_vuk);
    lua_setfield(L, -2, "vuk");
    for (const Module& module : kModules) {
        lua_pushfstring(L, "vuk.%s", module.name);
        lua_pushcfunction(L, module.open);
        // The stack holds the preload table, key and loader, so rawset at -3 stores and pops the
        // pair; the final pop leaves the stack as it was.
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}
