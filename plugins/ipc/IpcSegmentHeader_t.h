#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "IpcDoorbell.h"
#include "IpcRing.h"

// The start of the shared segment; the two rings' bytes follow it. The
// server fills in everything and then sets `state` (release); a client reads
// nothing else before it sees that. Magic and version stay where they are in
// every version, so that any peer can tell a segment of another version.
struct IpcSegmentHeader_t {
    static constexpr std::uint32_t kReady = 0x59444552;  // "REDY"
    static constexpr char kMagic[8] = {'v', 'u', 'k', '-', 'i', 'p', 'c', '\0'};

    char magic[8];
    std::uint32_t version;
    std::uint32_t ringCapacity;
    std::atomic<std::uint32_t> state;
    std::int32_t serverPid;
    std::uint64_t serverStart;
    // 0 until a client claims the channel; then that client's process.
    std::atomic<std::int32_t> clientPid;
    std::atomic<std::uint32_t> serverClosed;
    std::atomic<std::uint32_t> clientClosed;
    alignas(64) IpcDoorbell::Shared serverBell;
    alignas(64) IpcDoorbell::Shared clientBell;
    IpcRing::Shared toClient;
    IpcRing::Shared toServer;
};

static_assert(offsetof(IpcSegmentHeader_t, version) == 8, "the version stays where every version has it");
static_assert(sizeof(IpcSegmentHeader_t) <= 4096, "the header fits the first page");
