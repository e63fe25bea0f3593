#pragma once

#include <sys/types.h>

// A small process in the server's process group that watches the loader and
// the relay. Killed together, even with SIGKILL, they can stop nothing; the
// keeper then kills the group, itself with it. It ends with the group
// otherwise, and holds none of the relay's descriptors.
class GroupKeeper {
public:
    GroupKeeper() = default;
    // Kills and reaps a keeper that still runs.
    ~GroupKeeper();
    GroupKeeper(const GroupKeeper&) = delete;
    GroupKeeper& operator=(const GroupKeeper&) = delete;

    // False when it could not be started; nothing runs then.
    bool start(pid_t group, pid_t loader, pid_t relay);

private:
    [[noreturn]] static void keep(pid_t group, int loader, int relay);

    pid_t mPid = -1;
};
