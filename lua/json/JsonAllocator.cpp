#include "vuk/lua/json/JsonAllocator.h"

#include <cstdlib>
#include <new>

namespace vuk::json {

void* JsonAllocator::Malloc(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    void* memory = std::malloc(size);
    if (!memory) {
        throw std::bad_alloc();
    }
    return memory;
}

void* JsonAllocator::Realloc(void* original, size_t, size_t newSize) {
    if (newSize == 0) {
        std::free(original);
        return nullptr;
    }
    // On failure the original block stays valid and its owner frees it.
    void* memory = std::realloc(original, newSize);
    if (!memory) {
        throw std::bad_alloc();
    }
    return memory;
}

void JsonAllocator::Free(void* pointer) { std::free(pointer); }

}  // namespace vuk::json
