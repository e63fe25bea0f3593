#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// One transfer block in the shared segment. It has exactly one writer and one
// reader: the writer fills data and length and then sets the flag (release);
// the reader copies the data out and then clears the flag (release). Both read
// the flag with acquire ordering, so neither ever sees a half-written block.
struct alignas(8) IpcSerialAdapterSharedMemoryBuffer_t {
    static constexpr std::size_t kCapacity = 512;

    std::atomic<std::uint8_t> full{0};
    std::uint8_t padding[7]{};
    std::uint64_t length{0};
    char data[kCapacity]{};
};

static_assert(sizeof(IpcSerialAdapterSharedMemoryBuffer_t) == 528, "transfer block layout");
static_assert(offsetof(IpcSerialAdapterSharedMemoryBuffer_t, length) == 8, "transfer block layout");
static_assert(offsetof(IpcSerialAdapterSharedMemoryBuffer_t, data) == 16, "transfer block layout");
static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "the flag is shared between processes");
