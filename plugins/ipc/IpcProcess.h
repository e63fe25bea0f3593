#pragma once

#include <sys/types.h>

#include <cstdint>

// Tells a running process from a gone one, including one whose id now
// belongs to another process: a process is its id together with its start
// time. A stopped process still runs.
class IpcProcess {
public:
    // Clock ticks after boot at which the process started; 0 when it is gone
    // or has ended and waits to be reaped.
    static std::uint64_t startTime(pid_t pid);
    // A descriptor that becomes readable when the process ends; -1 when it is gone.
    static int openHandle(pid_t pid);
    // Whether the process with that id and start time still runs.
    static bool runs(pid_t pid, std::uint64_t start);
};
