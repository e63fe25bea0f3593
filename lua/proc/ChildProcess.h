#pragma once

#include <sys/types.h>

#include <string>

namespace vuk::proc {

class Command;

// Starting a program in a child process (posix_spawn of an argument vector,
// never a shell), and waiting for it.
class ChildProcess {
public:
    // A child of run leads its own process group; one of spawn its own
    // session, away from the controlling terminal.
    enum class Group { Own, Session };

    // Starts the command's program with in, out and err as its standard
    // streams. The child gets default signal dispositions, an empty signal
    // mask and no other descriptor of this process. -1, with message (the
    // program, ": " and the system's text), when it cannot start.
    static pid_t start(Command& command, int in, int out, int err, Group group, std::string& message);

    // Reaps pid without blocking: true, with its code, when it has ended (or
    // cannot be waited for: code -1); false while it runs.
    static bool reap(pid_t pid, int& code);
    // Waits for pid to end, up to timeoutMs milliseconds (negative: no limit).
    static bool waitFor(pid_t pid, double timeoutMs, int& code);
    // A descriptor that becomes readable when pid ends (-1 where the system
    // has none; callers then look again now and then).
    static int exitDescriptor(pid_t pid);
    // Sends signal to pid's process group and to pid.
    static void signalGroup(pid_t pid, int signal);
    // The exit status, or 128 plus the signal that ended the process.
    static int exitCode(int status);
};

}  // namespace vuk::proc
