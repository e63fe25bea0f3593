#pragma once

#include <atomic>
#include <boost/chrono/duration.hpp>
#include <cstdint>

// Wakes a waiting thread, in this process or another one, through a counter
// in shared memory (or a local one) and a futex on it. A ring is never lost:
// a waiter passes the value it saw before it looked at what the ring announces.
class IpcDoorbell {
public:
    typedef std::atomic<std::uint32_t> Word;

    IpcDoorbell();
    IpcDoorbell(const IpcDoorbell&) = delete;
    IpcDoorbell& operator=(const IpcDoorbell&) = delete;

    // Rings go through the shared word from now on; without one, the local word serves.
    void attach(Word* shared);

    std::uint32_t value() const;
    void ring();
    // Returns once the bell rang after `seen` was read, or the time-out passed.
    void wait(std::uint32_t seen, boost::chrono::nanoseconds timeout) const;

private:
    Word mLocal;
    Word* mWord;
};
