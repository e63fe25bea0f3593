#include "IpcDoorbell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static_assert(sizeof(IpcDoorbell::Word) == sizeof(std::uint32_t) && IpcDoorbell::Word::is_always_lock_free,
              "a futex word");

IpcDoorbell::IpcDoorbell() : mLocal(0), mWord(&mLocal) {}

void IpcDoorbell::attach(Word* shared) { mWord = shared ? shared : &mLocal; }

std::uint32_t IpcDoorbell::value() const { return mWord->load(std::memory_order_acquire); }

void IpcDoorbell::ring() {
    mWord->fetch_add(1, std::memory_order_acq_rel);
    // Not the private kind: the waiter may be in another process.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(mWord), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// The futex time-out is relative and runs on the monotonic clock.
void IpcDoorbell::wait(std::uint32_t seen, boost::chrono::nanoseconds timeout) const {
    if (timeout.count() <= 0) {
        return;
    }
    const timespec relative{static_cast<time_t>(timeout.count() / 1000000000),
                            static_cast<long>(timeout.count() % 1000000000)};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(mWord), FUTEX_WAIT, seen, &relative, nullptr, 0);
}
