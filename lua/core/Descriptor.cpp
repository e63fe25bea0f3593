/*
 * Owns a file descriptor and transfers it only by move. aboveStandard moves descriptors 0 to 2 to
 * a close-on-exec number of at least 3, and pipe creates both ends that way.
 */
#include "vuk/lua/core/Descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vuk {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // A self-move keeps the descriptor: release empties it first, so reset closes nothing.
    reset(other.release());
    return *this;
}

int Descriptor::release() {
    int fd = mFd;
    mFd = -1;
    return fd;
}

void Descriptor::reset(int fd) {
    if (mFd >= 0) {
        close(mFd);
    }
    mFd = fd;
}

Descriptor Descriptor::aboveStandard(int fd) {
    if (fd < 0 || fd > 2) {
        return Descriptor(fd);
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // errno from fcntl is restored after close so the caller sees why the move failed. On failure
    // the original is still closed and the result is invalid.
    int err = errno;
    close(fd);
    errno = err;
    return Descriptor(moved);
}

int Descriptor::pipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    readEnd = aboveStandard(fds[0]);
    // The first failure's errno wins, and both ends are assigned either way.
    int err = readEnd.valid() ? 0 : errno;
    writeEnd = aboveStandard(fds[1]);
    if (err == 0 && !writeEnd.valid()) {
        err = errno;
    }
    return err;
}

}  // namespace vuk
