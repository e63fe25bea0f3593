#pragma once

#include <atomic>
#include <boost/chrono/system_clocks.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "IpcDoorbell.h"
#include "IpcSerialAdapterSharedMemoryBuffer_t.h"

// The shared segment of one open IPC adapter: a Boost.Interprocess managed
// segment holding the version, the two transfer blocks, a heartbeat and a
// doorbell per side. The server creates it; the client attaches, checks it and
// removes its name, so that nobody else can attach and nothing is left behind.
// Each side rings the other's doorbell when it fills a block for it or takes
// one from it, so blocks move as soon as they can.
class IpcSerialAdapterSharedMemory {
public:
    typedef boost::chrono::steady_clock Clock;
    typedef std::atomic<std::int32_t> HeartBeat;

    static constexpr std::uint16_t kVersion = 16;
    static constexpr std::size_t kSegmentSize = 2048;

    IpcSerialAdapterSharedMemory(bool server, const std::string& name);
    // Unmaps the segment; the server also removes the name if it is still there.
    ~IpcSerialAdapterSharedMemory();
    IpcSerialAdapterSharedMemory(const IpcSerialAdapterSharedMemory&) = delete;
    IpcSerialAdapterSharedMemory& operator=(const IpcSerialAdapterSharedMemory&) = delete;

    // False with getErrorText() describing why.
    bool open();
    const std::string& getErrorText() const { return mErrorText; }

    IpcSerialAdapterSharedMemoryBuffer_t& incoming() { return *mIncoming; }
    IpcSerialAdapterSharedMemoryBuffer_t& outgoing() { return *mOutgoing; }

    // Advances this side's heartbeat; -1 tells the peer that this side closed.
    void beat();
    void markClosed();
    // True once the peer closed or its heartbeat stood still for too long. A
    // server judges only a client that has beaten at least once.
    bool peerGone(Clock::time_point now);

    // The bell this side waits on; rung by the peer and by this side's own threads.
    IpcDoorbell& ownDoorbell() { return mOwnDoorbell; }
    void ringPeer();
    // Whether the peer rings this side's bell, so that waiting for it needs no polling.
    bool peerRings() const;

private:
    bool create();
    bool attach();
    bool checkSegmentSize();
    void attachDoorbells();
    template <typename T>
    T* findObject(const char* objectName);
    HeartBeat* ownHeartBeat() const { return mServer ? mHeartBeat : mClientHeartBeat; }
    HeartBeat* peerHeartBeat() const { return mServer ? mClientHeartBeat : mHeartBeat; }

    const bool mServer;
    const std::string mName;
    std::unique_ptr<boost::interprocess::managed_shared_memory> mSegment;
    IpcSerialAdapterSharedMemoryBuffer_t* mIncoming;
    IpcSerialAdapterSharedMemoryBuffer_t* mOutgoing;
    std::uint16_t mVersion;
    HeartBeat* mHeartBeat;
    // Optional for a client: a server without it is simply never told that the client left.
    HeartBeat* mClientHeartBeat;
    // Both optional for a client, like the client's heartbeat.
    IpcDoorbell::Word* mServerDoorbell;
    IpcDoorbell::Word* mClientDoorbell;
    IpcDoorbell mOwnDoorbell;
    IpcDoorbell mPeerDoorbell;
    Clock::time_point mLastHeartBeatChange;
    std::int32_t mLastHeartBeatValue;
    // Read by senders too, to know whether the peer rings.
    std::atomic<bool> mPeerSeen;
    std::string mErrorText;
};
