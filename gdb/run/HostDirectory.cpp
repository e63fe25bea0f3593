/*
 * Confines host file operations to one folder. The folder is held open with O_PATH. Each target
 * path is checked by hand and then resolved by openat2 beneath that descriptor. rename and unlink
 * open the path's parent beneath the root and act on the last name with the *at calls. Every
 * method returns a descriptor or 0 on success and a negated errno on failure, and Descriptor
 * closes temporary descriptors on every return path.
 */
#include "vuk/gdb/run/HostDirectory.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <cerrno>
#include <vector>

namespace {

// Descriptors this class opens on its own behalf close with it.
class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    int get() const { return mFd; }

private:
    int mFd;
};

// Past confinement, results keep the host's errno; a way out is refused plainly.
int failure(int error) { return error == EXDEV || error == ELOOP ? -EPERM : -error; }

}  // namespace

HostDirectory::~HostDirectory() {
    if (mRoot >= 0) {
        ::close(mRoot);
    }
}

bool HostDirectory::open(const std::string& folder) {
    mRoot = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return mRoot >= 0;
}

// Runs before the kernel sees the path. Absolute paths are refused, as is an embedded NUL that
// would cut c_str short and any ".." component. "a/../b" splits into a, .. and b and fails, while
// "a//b" passes.
int HostDirectory::checkPath(const std::string& path) {
    if (path.empty()) {
        return -ENOENT;
    }
    if (path.size() >= PATH_MAX) {
        return -ENAMETOOLONG;
    }
    if (path[0] == '/' || path.find('\0') != std::string::npos) {
        return -EPERM;
    }
    std::vector<std::string> parts;
    boost::algorithm::split(parts, path, [](char c) { return c == '/'; });
    for (const std::string& part : parts) {
        if (part == "..") {
            return -EPERM;
        }
    }
    return 0;
}

int HostDirectory::openBeneath(const std::string& path, int flags, mode_t mode) {
    const int problem = checkPath(path);
    if (problem != 0) {
        return problem;
    }
    if (mRoot < 0) {
        return -EPERM;
    }
    open_how how{};
    // O_PATH takes no other flags.
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
    // openat2 refuses a nonzero mode without O_CREAT, so the mode is passed only when creating.
    how.mode = (flags & O_CREAT) != 0 ? (mode & 0777) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, mRoot, path.c_str(), &how, sizeof how);
    return fd >= 0 ? static_cast<int>(fd) : failure(errno);
}

int HostDirectory::openFile(const std::string& path, int flags, mode_t mode) {
    return openBeneath(path, flags, mode);
}

int HostDirectory::openParent(const std::string& path, std::string& name) {
    const int problem = checkPath(path);
    if (problem != 0) {
        return problem;
    }
    // "a/b/c" gives parent "a/b" and name "c", and "c" gives parent "."; "a/" and "." leave no
    // usable name and give -EINVAL.
    const std::size_t slash = path.find_last_of('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == ".") {
        return -EINVAL;
    }
    return openBeneath(slash == std::string::npos ? std::string(".") : path.substr(0, slash),
                       O_PATH | O_DIRECTORY, 0);
}

int HostDirectory::rename(const std::string& from, const std::string& to) {
    std::string fromName;
    std::string toName;
    // Both parents are opened before renameat; an early return closes whichever is already open.
    const Descriptor fromParent(openParent(from, fromName));
    if (fromParent.get() < 0) {
        return fromParent.get();
    }
    const Descriptor toParent(openParent(to, toName));
    if (toParent.get() < 0) {
        return toParent.get();
    }
    return ::renameat(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str()) == 0
               ? 0
               : failure(errno);
}

int HostDirectory::unlink(const std::string& path) {
    std::string name;
    const Descriptor parent(openParent(path, name));
    if (parent.get() < 0) {
        return parent.get();
    }
    // Flag 0 removes no folder; trying to remove one fails with the host's errno.
    return ::unlinkat(parent.get(), name.c_str(), 0) == 0 ? 0 : failure(errno);
}

int HostDirectory::stat(const std::string& path, struct stat& status) {
    // O_PATH needs no read permission and fstat works on it; a final symlink is followed, still
    // within the root.
    const Descriptor file(openBeneath(path, O_PATH, 0));
    if (file.get() < 0) {
        return file.get();
    }
    return ::fstat(file.get(), &status) == 0 ? 0 : failure(errno);
}
