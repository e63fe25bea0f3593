/*
 * Keeps a mutex-guarded list of child pids: adopt appends, and reapLeftovers drops each pid that
 * ChildProcess::reap reports as ended or unwaitable, keeping running ones for a later call.
 */
#include "ChildReaper.h"

#include <algorithm>

#include "ChildProcess.h"

namespace vuk::proc {

std::mutex ChildReaper::mMutex;
std::vector<pid_t> ChildReaper::mChildren;

void ChildReaper::adopt(pid_t pid) {
    std::lock_guard<std::mutex> lock(mMutex);
    mChildren.push_back(pid);
}

void ChildReaper::reapLeftovers() {
    std::lock_guard<std::mutex> lock(mMutex);
    auto ended = [](pid_t pid) {
        int code = 0;
        return ChildProcess::reap(pid, code);
    };
    mChildren.erase(std::remove_if(mChildren.begin(), mChildren.end(), ended), mChildren.end());
}

}  // namespace vuk::proc
