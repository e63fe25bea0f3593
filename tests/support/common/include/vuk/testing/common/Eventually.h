#pragma once

#include <chrono>
#include <thread>

// Waits until condition() holds, checking every pause, for at most limit.
// True when it held in time. For states that give no event to wait on (a
// process gone, a file written, a port listening).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}
