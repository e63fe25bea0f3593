/*
 * Runs the call on its own thread, which keeps a promise once the call returns, and waits on the
 * matching future with the limit.
 */
#include "ReturnDeadline.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

bool returnsWithin(std::chrono::milliseconds limit, const std::function<void()>& call) {
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread caller([&call, &returned] {
        call();
        returned.set_value();
    });
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    if (!inTime && done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        std::fprintf(stderr, "A call that must return is still running a minute later.\n");
        std::fflush(nullptr);
        // Ends the process, because returning would destroy the caller thread while it is still
        // joinable, and that thread still refers to call and returned.
        std::_Exit(1);
    }
    caller.join();
    return inTime;
}
