/*
 * Moves stdout to the log descriptor and stdin to /dev/null while keeping close-on-exec copies of
 * both, and puts them back on restore. take works in a fixed order (flush, copy and redirect 1,
 * then copy and blank 0), and a failure at the stdin step calls restore to undo the stdout step.
 */
#include "StdioTakeover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "vuk/lua/log/Log.h"

namespace vuk::mcp {
namespace {

// F_DUPFD_CLOEXEC with 3 yields the lowest free descriptor of 3 or more, so the copy never lands
// on 0, 1 or 2.
int privateCopy(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool replaceWithNull(int fd) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) {
        return false;
    }
    bool replaced = dup2(null, fd) >= 0;
    close(null);
    return replaced;
}

// A copy of -1 means nothing is held, so restore may run again from the destructor after take
// already undid itself.
void putBack(int& copy, int fd) {
    if (copy < 0) {
        return;
    }
    dup2(copy, fd);
    close(copy);
    copy = -1;
}

}  // namespace

StdioTakeover::~StdioTakeover() { restore(); }

bool StdioTakeover::take(std::string& error) {
    std::fflush(stdout);
    mOutput = privateCopy(1);
    if (mOutput < 0) {
        error = "cannot take over stdout";
        return false;
    }
    if (dup2(vuk::log::fileDescriptor(), 1) < 0) {
        close(mOutput);
        mOutput = -1;
        error = "cannot redirect stdout to the log";
        return false;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    mInput = privateCopy(0);
    if (mInput < 0 || !replaceWithNull(0)) {
        error = "cannot take over stdin";
        restore();
        return false;
    }
    return true;
}

void StdioTakeover::restore() {
    std::fflush(stdout);
    putBack(mOutput, 1);
    putBack(mInput, 0);
}

}  // namespace vuk::mcp
