#pragma once

#include <cstddef>
#include <cstdint>
#include <lua.hpp>
#include <new>
#include <utility>

namespace vuk {

// Keeps a C++ object in a Lua userdata. A Lua error is a long jump that runs
// no C++ destructor, so an object that lives across Lua calls which may raise
// (a memory error can come from almost any of them) would leak; in a box the
// collector destroys it instead. On the normal path release() destroys it at
// once and the collection of the box then does nothing.
class LuaBox {
public:
    // Pushes a new box holding T(args...). A constructor that throws leaves an
    // empty box on the stack. The constructor may use the Lua stack.
    template <typename T, typename... Args>
    static T& push(lua_State* L, Args&&... args) {
        Header* header = pushEmpty(L, sizeof(T) + alignof(T));
        std::uintptr_t address = reinterpret_cast<std::uintptr_t>(header + 1);
        address = (address + alignof(T) - 1) / alignof(T) * alignof(T);
        T* object = new (reinterpret_cast<void*>(address)) T(std::forward<Args>(args)...);
        header->object = object;
        header->destroy = [](void* p) { static_cast<T*>(p)->~T(); };
        return *object;
    }

    // Destroys the object in the box at index now; the box stays on the stack.
    static void release(lua_State* L, int index);

private:
    struct Header {
        void (*destroy)(void*);
        void* object;
    };

    static Header* pushEmpty(lua_State* L, size_t size);
    static int collect(lua_State* L);
};

}  // namespace vuk
