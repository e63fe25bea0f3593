#pragma once

#include <sys/types.h>

#include <string>

#include "vuk/lua/core/Descriptor.h"

namespace vuk::proc {

class Command;

// What vuk.proc.run reports.
struct RunResult {
    int code = -1;  // -1 when the end was not observed (time-out, output limit)
    std::string out;
    std::string err;
    bool timedOut = false;
    bool truncated = false;  // the output limit was reached and the child killed
};

// Runs a command to its end in one thread: feeds its standard input, reads
// its output and watches for its exit with poll, all under one deadline. At
// the deadline or at the output limit it kills the child's process group,
// reads for a short grace more and closes the pipes, whoever else holds them.
class ProcessRunner {
public:
    explicit ProcessRunner(Command& command) : mCommand(command) {}

    // false, with message, when the child cannot be started.
    bool run(RunResult& result, std::string& message);

private:
    bool startChild(std::string& message);
    void loop(RunResult& result);
    void stop(bool& reason);
    void readFrom(Descriptor& pipe, std::string& into, RunResult& result);
    void writeInput();

    Command& mCommand;
    pid_t mPid = -1;
    Descriptor mInput;
    Descriptor mOutput;
    Descriptor mErrors;
    Descriptor mExited;
    size_t mWritten = 0;
    bool mReaped = false;
    double mGraceEnd = 0;
};

}  // namespace vuk::proc
