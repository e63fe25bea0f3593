#pragma once

#include <sys/types.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "IpcDoorbell.h"
#include "IpcRing.h"
#include "IpcSegmentHeader_t.h"

// The shared segment of one open IPC adapter: a header with the version, the
// server's process, the client's process, a closed mark and a doorbell per
// side, then a ring per direction. The server creates it (taking over a
// segment whose server is provably gone); a client attaches only to a ready
// segment of this version whose server runs, claims it, and removes its name,
// so that nobody else can attach and nothing is left behind. Nothing here
// takes a lock: a peer that dies or is paused anywhere leaves nothing held.
class IpcSerialAdapterSharedMemory {
public:
    static constexpr std::uint32_t kVersion = 17;
    static constexpr std::size_t kRingCapacity = 1 << 20;
    static constexpr std::size_t kHeaderSize = 4096;
    static constexpr std::size_t kSegmentSize = kHeaderSize + 2 * kRingCapacity;

    IpcSerialAdapterSharedMemory(bool server, const std::string& name);
    // Unmaps the segment; the server also removes the name if it still names its segment.
    ~IpcSerialAdapterSharedMemory();
    IpcSerialAdapterSharedMemory(const IpcSerialAdapterSharedMemory&) = delete;
    IpcSerialAdapterSharedMemory& operator=(const IpcSerialAdapterSharedMemory&) = delete;

    // Bounded in time; false with getLastError() describing why.
    bool open();
    const std::string& getLastError() const { return mLastError; }

    IpcRing& incoming() { return mIncoming; }
    IpcRing& outgoing() { return mOutgoing; }
    // The bell this side waits on, rung by the peer and by this side's own threads.
    IpcDoorbell& ownDoorbell() { return mOwnDoorbell; }
    IpcDoorbell& peerDoorbell() { return mPeerDoorbell; }

    // Tells the peer that this side will send no more, and wakes it.
    void markClosed();
    bool peerClosed() const;
    // The peer's process: for a client the server's, for a server 0 until a client attached.
    pid_t peerProcess() const;
    // A client's handle on the server's process, opened while checking it runs; -1 otherwise.
    int serverHandle() const { return mServerHandle; }

private:
    bool create();
    bool tryCreate(std::string& error);
    bool takeOverStale(std::string& error);
    void initialise();
    bool attach();
    bool mapWhenReady();
    bool checkHeader();
    bool checkServerRuns();
    bool claim();
    void connectParts();
    void removeNameIfOurs();
    IpcSegmentHeader_t& header() const { return *static_cast<IpcSegmentHeader_t*>(mRegion.get_address()); }

    const bool mServer;
    const std::string mName;
    boost::interprocess::shared_memory_object mObject;
    boost::interprocess::mapped_region mRegion;
    IpcRing mIncoming;
    IpcRing mOutgoing;
    IpcDoorbell mOwnDoorbell;
    IpcDoorbell mPeerDoorbell;
    int mServerHandle;
    std::string mLastError;
};
