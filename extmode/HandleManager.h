#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

// Maps small integer handles to elements. Slot 0 holds the element that stands
// for every invalid handle. Lookups may run on any thread while another
// obtains or gives back handles, so the table is guarded.
template <typename T>
class HandleManager {
public:
    explicit HandleManager(T nullEntry) { mEntries.push_back(std::move(nullEntry)); }

    // 0 when every handle is in use.
    int obtainHandle(T entry) {
        std::unique_lock<std::shared_mutex> lock(mMutex);
        if (!mFreeHandles.empty()) {
            const std::size_t handle = mFreeHandles.front();
            mFreeHandles.pop_front();
            mEntries[handle] = std::move(entry);
            return static_cast<int>(handle);
        }
        if (mCount >= mMaximum) {
            return 0;
        }
        mEntries.push_back(std::move(entry));
        return static_cast<int>(mCount++);
    }

    // Returns the element given back, or the null entry if the handle was not
    // in use; such a handle changes nothing.
    T releaseHandle(int handle) {
        std::unique_lock<std::shared_mutex> lock(mMutex);
        const std::size_t slot = static_cast<unsigned int>(handle);
        if (!inUse(slot)) {
            return mEntries[0];
        }
        T released = std::move(mEntries[slot]);
        if (slot + 1 == mCount) {
            mEntries.pop_back();
            --mCount;
        } else {
            mEntries[slot] = mEntries[0];
            mFreeHandles.push_back(slot);
        }
        return released;
    }

    // Returns every element given back.
    std::vector<T> releaseAllHandles() {
        std::unique_lock<std::shared_mutex> lock(mMutex);
        std::vector<T> released;
        for (std::size_t slot = 1; slot < mCount; ++slot) {
            if (inUse(slot)) {
                released.push_back(std::move(mEntries[slot]));
            }
        }
        mEntries.resize(1);
        mCount = 1;
        mFreeHandles.clear();
        return released;
    }

    T get(int handle) const {
        std::shared_lock<std::shared_mutex> lock(mMutex);
        const std::size_t slot = static_cast<unsigned int>(handle);
        return slot < mCount ? mEntries[slot] : mEntries[0];
    }

private:
    bool inUse(std::size_t slot) const {
        return slot > 0 && slot < mCount && !(mEntries[slot] == mEntries[0]);
    }

    mutable std::shared_mutex mMutex;
    std::size_t mCount = 1;
    const std::size_t mMaximum = 1024;
    std::vector<T> mEntries;
    std::deque<std::size_t> mFreeHandles;
};
