#pragma once

#include <sys/types.h>

// A small process that leads the server's process group before the server
// joins it, and watches the loader and the relay. Killed together, even with
// SIGKILL, they can stop nothing; the keeper then kills the group, itself with
// it. It ends with the group otherwise, and holds none of the relay's
// descriptors.
class GroupKeeper {
public:
    GroupKeeper() = default;
    // Kills and reaps a keeper that still runs.
    ~GroupKeeper();
    GroupKeeper(const GroupKeeper&) = delete;
    GroupKeeper& operator=(const GroupKeeper&) = delete;

    // False when it could not be started; nothing runs then.
    bool start(pid_t loader, pid_t relay);
    // The group for the server to join.
    pid_t group() const { return mPid; }

private:
    [[noreturn]] static void keep(int loader, int relay);

    pid_t mPid = -1;
};
