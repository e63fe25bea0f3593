#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

// Bounded FIFO that hands elements between threads. Writers never wait: a full
// queue refuses the element. Readers wait up to a time-out for one.
template <typename T, std::size_t N>
class BlockingBufferWithTimeout {
public:
    // The time-out is accepted for symmetry with pop; a full queue refuses at once.
    bool push(T value, unsigned int /*timeoutMs*/) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mQueue.size() >= mCapacity) {
                return false;
            }
            mQueue.push_back(std::move(value));
        }
        mCondition.notify_one();
        return true;
    }

    // A time-out of 0 takes an element only if one is there, without waiting.
    bool pop(T& value, unsigned int timeoutMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mQueue.empty()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            if (timeoutMs == 0 ||
                !mCondition.wait_until(lock, deadline, [this] { return !mQueue.empty(); })) {
                return false;
            }
        }
        value = std::move(mQueue.front());
        mQueue.pop_front();
        return true;
    }

    bool isNotEmpty() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return !mQueue.empty();
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueue.size();
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.clear();
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<T> mQueue;
    const std::size_t mCapacity = N;
};
