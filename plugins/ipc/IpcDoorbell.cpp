#include "IpcDoorbell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word");

IpcDoorbell::IpcDoorbell() : mShared(nullptr) {}

// Not the private kind: the sleeper may be in another process.
void IpcDoorbell::wake() {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&mShared->rings), FUTEX_WAKE, INT_MAX, nullptr,
              nullptr, 0);
}

// The futex time-out is relative and runs on the monotonic clock, as the
// deadline does; the far future means no time-out.
void IpcDoorbell::sleep(std::uint32_t seen, Clock::time_point deadline) {
    timespec relative{0, 0};
    const timespec* timeout = nullptr;
    if (deadline != Clock::time_point::max()) {
        const long long left =
            boost::chrono::duration_cast<boost::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        relative.tv_sec = static_cast<time_t>(left / 1000000000);
        relative.tv_nsec = static_cast<long>(left % 1000000000);
        timeout = &relative;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&mShared->rings), FUTEX_WAIT, seen, timeout,
              nullptr, 0);
}
