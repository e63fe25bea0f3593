#pragma once

#include <string>

namespace vuk::mcp {

// Moves the protocol off descriptors 0 and 1 for the time of serving: the
// server keeps private close-on-exec copies, descriptor 1 goes to the log
// destination and descriptor 0 to /dev/null, so neither the script nor a
// child process can write into the protocol or read the client's messages.
class StdioTakeover {
public:
    StdioTakeover() = default;
    ~StdioTakeover();
    StdioTakeover(const StdioTakeover&) = delete;
    StdioTakeover& operator=(const StdioTakeover&) = delete;

    bool take(std::string& error);
    void restore();
    int input() const { return mInput; }
    int output() const { return mOutput; }

private:
    int mInput = -1;
    int mOutput = -1;
};

}  // namespace vuk::mcp
