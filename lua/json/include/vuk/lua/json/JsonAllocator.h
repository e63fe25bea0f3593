#pragma once

#include <cstddef>

namespace vuk::json {

// rapidjson's allocator concept on malloc, except that a failed allocation
// throws std::bad_alloc: rapidjson itself never checks for null and would
// write through it. The throw is caught where the C++ work meets Lua.
class JsonAllocator {
public:
    static const bool kNeedFree = true;

    void* Malloc(size_t size);
    void* Realloc(void* original, size_t originalSize, size_t newSize);
    static void Free(void* pointer);
};

}  // namespace vuk::json
