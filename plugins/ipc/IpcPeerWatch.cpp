/*
 * Runs a thread that blocks until the peer's process ends or stop() asks it to quit, and then
 * calls peerEnded at most once. start() creates an eventfd for stopping and then launches run().
 * run() watches the server handle a client already holds. On the server side, it first waits on
 * its own doorbell for a client pid and opens a process descriptor for it. stop() sets mStopping,
 * writes the eventfd and rings the doorbell, so either kind of wait returns, and then joins the
 * thread.
 */
#include "IpcPeerWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "IpcProcess.h"
#include "vuk/common/ThreadName.h"

namespace {

const char* const kThreadName = "IpcPeerWatch";

}  // namespace

IpcPeerWatch::IpcPeerWatch() : mSharedMemory(nullptr), mStopping(false), mStopEvent(-1) {}

IpcPeerWatch::~IpcPeerWatch() { stop(); }

bool IpcPeerWatch::start(IpcSerialAdapterSharedMemory& sharedMemory, boost::function<void()> peerEnded) {
    mSharedMemory = &sharedMemory;
    mPeerEnded = peerEnded;
    mStopping = false;
    // The eventfd is the second poll target in watch(); writing it makes poll return while the
    // peer still lives.
    mStopEvent = ::eventfd(0, EFD_CLOEXEC);
    if (mStopEvent < 0) {
        return false;
    }
    try {
        // Started last, after every field that run() reads has been set.
        mThread = boost::thread(&IpcPeerWatch::run, this);
    } catch (const boost::thread_resource_error&) {
        ::close(mStopEvent);
        mStopEvent = -1;
        return false;
    }
    return true;
}

void IpcPeerWatch::stop() {
    // A second stop, such as the destructor's after an explicit stop, finds the thread joined and
    // returns here.
    if (!mThread.joinable()) {
        return;
    }
    mStopping = true;
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(mStopEvent, &one, sizeof one);
    (void)ignored;
    // A server still in waitForPeer sleeps on the doorbell, not on the eventfd; mStopping was set
    // first, so its ready check sees it.
    mSharedMemory->ownDoorbell().ring();
    mThread.join();
    ::close(mStopEvent);
    mStopEvent = -1;
}

void IpcPeerWatch::run() {
    nameThisThread(kThreadName);
    const int serverHandle = mSharedMemory->serverHandle();
    // This handle stays with the shared memory, which closes it; only the one opened below is
    // closed here.
    if (serverHandle >= 0) {
        watch(serverHandle);
        return;
    }
    const pid_t peer = waitForPeer();
    if (peer <= 0) {
        return;
    }
    const int handle = IpcProcess::openHandle(peer);
    // Failing to open the client's descriptor is reported as the client's end.
    if (handle < 0) {
        mPeerEnded();
        return;
    }
    watch(handle);
    ::close(handle);
}

// A client rings the server's bell once it has claimed the channel.
pid_t IpcPeerWatch::waitForPeer() {
    pid_t peer = 0;
    mSharedMemory->ownDoorbell().waitUntil(
        [this, &peer] {
            peer = mSharedMemory->peerProcess();
            return peer > 0 || mStopping;
        },
        IpcDoorbell::Clock::time_point::max());
    // 0 tells run() the watch was stopped, not that a peer came.
    return mStopping ? 0 : peer;
}

void IpcPeerWatch::watch(int handle) {
    pollfd watched[2] = {{handle, POLLIN, 0}, {mStopEvent, POLLIN, 0}};
    int polled = 0;
    do {
        // -1 waits without a time-out; EINTR restarts the wait.
        polled = ::poll(watched, 2, -1);
    } while (polled < 0 && errno == EINTR);
    // Only the process descriptor becoming readable is reported, and not at all once stopping,
    // even if both became readable together.
    if (polled > 0 && (watched[0].revents & POLLIN) && !mStopping) {
        mPeerEnded();
    }
}
