#pragma once

#include <atomic>
#include <boost/chrono/system_clocks.hpp>
#include <cstdint>

// Wakes a waiting thread, in this process or another one, through a counter
// in shared memory and a futex on it. A waiter counts itself as a sleeper
// before it reads the counter, and a ringer calls the kernel only when
// someone sleeps, so a busy link costs no system call per ring and no ring is
// ever lost.
class IpcDoorbell {
public:
    typedef boost::chrono::steady_clock Clock;

    // The part in the segment. A hostile peer can only cause wake-ups or
    // missed system calls with it, never a wait past the caller's deadline.
    struct Shared {
        std::atomic<std::uint32_t> rings;
        std::atomic<std::uint32_t> sleepers;
    };

    IpcDoorbell();
    IpcDoorbell(const IpcDoorbell&) = delete;
    IpcDoorbell& operator=(const IpcDoorbell&) = delete;

    void attach(Shared* shared) { mShared = shared; }

    void ring() {
        ringIf([] { return true; });
    }
    // Wakes sleepers only when worth() says they wait for this ring.
    template <typename Worth>
    void ringIf(Worth worth);
    // Returns true as soon as ready() holds, false once the deadline passed
    // without it; ready() is asked again after every ring.
    template <typename Ready>
    bool waitUntil(Ready ready, Clock::time_point deadline);

private:
    void wake();
    // Sleeps until a ring after `seen`, a signal or the deadline.
    void sleep(std::uint32_t seen, Clock::time_point deadline);

    Shared* mShared;
};

template <typename Worth>
void IpcDoorbell::ringIf(Worth worth) {
    mShared->rings.fetch_add(1);
    if (mShared->sleepers.load() != 0 && worth()) {
        wake();
    }
}

template <typename Ready>
bool IpcDoorbell::waitUntil(Ready ready, Clock::time_point deadline) {
    for (;;) {
        if (ready()) {
            return true;
        }
        mShared->sleepers.fetch_add(1);
        const std::uint32_t seen = mShared->rings.load();
        const bool readyNow = ready();
        const bool late = Clock::now() >= deadline;
        if (!readyNow && !late) {
            sleep(seen, deadline);
        }
        mShared->sleepers.fetch_sub(1);
        if (readyNow) {
            return true;
        }
        if (late) {
            return false;
        }
    }
}
