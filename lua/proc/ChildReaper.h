#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace vuk::proc {

// Children nobody waits for any more (a collected spawn handle, a child that
// outlived its grace): reaped later without blocking, so that none stays a
// zombie for the life of the process.
class ChildReaper {
public:
    static void adopt(pid_t pid);
    // Reaps every adopted child that has ended; called by each process call.
    static void reapLeftovers();

private:
    static std::mutex mMutex;
    static std::vector<pid_t> mChildren;
};

}  // namespace vuk::proc
