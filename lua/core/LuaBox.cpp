/*
 * Creates the userdata behind each LuaBox: a Header naming the object and its destroyer, followed
 * by room for the object. All boxes share one registry metatable whose __gc and __close both call
 * collect. The object is destroyed by whichever of these comes first, or earlier by an explicit
 * release.
 */
#include "vuk/lua/core/LuaBox.h"

namespace vuk {
namespace {

constexpr const char* kBoxMetatable = "vuk.box";

}  // namespace

LuaBox::Header* LuaBox::pushEmpty(lua_State* L, size_t size) {
    auto* header = static_cast<Header*>(lua_newuserdatauv(L, sizeof(Header) + size, 0));
    header->destroy = nullptr;
    header->object = nullptr;
    // Built only for the first box. Setting __metatable to false hides the metatable from scripts
    // and stops them replacing it.
    if (luaL_newmetatable(L, kBoxMetatable)) {
        lua_pushcfunction(L, collect);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, collect);
        lua_setfield(L, -2, "__close");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
    lua_setmetatable(L, -2);
    return header;
}

void LuaBox::release(lua_State* L, int index) {
    auto* header = static_cast<Header*>(lua_touserdata(L, index));
    if (!header || !header->destroy) {
        return;
    }
    // destroy is cleared before the call, so a later __gc or __close finds nothing to do.
    void (*destroy)(void*) = header->destroy;
    header->destroy = nullptr;
    destroy(header->object);
}

int LuaBox::collect(lua_State* L) {
    release(L, 1);
    return 0;
}

}  // namespace vuk
