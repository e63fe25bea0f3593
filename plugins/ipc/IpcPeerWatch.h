#pragma once

#include <atomic>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include "IpcSerialAdapterSharedMemory.h"

// Watches the peer's process from a thread of its own and reports once when
// it has ended, at once and without polling: through a process descriptor,
// which a paused process never makes readable. A server's watch first waits
// on its doorbell for a client to attach.
class IpcPeerWatch {
public:
    IpcPeerWatch();
    ~IpcPeerWatch();
    IpcPeerWatch(const IpcPeerWatch&) = delete;
    IpcPeerWatch& operator=(const IpcPeerWatch&) = delete;

    // False when the thread could not be started.
    bool start(IpcSerialAdapterSharedMemory& sharedMemory, boost::function<void()> peerEnded);
    // Joins the thread; the segment must still be mapped.
    void stop();

private:
    void run();
    pid_t waitForPeer();
    void watch(int handle);

    IpcSerialAdapterSharedMemory* mSharedMemory;
    boost::function<void()> mPeerEnded;
    std::atomic<bool> mStopping;
    int mStopEvent;
    boost::thread mThread;
};
