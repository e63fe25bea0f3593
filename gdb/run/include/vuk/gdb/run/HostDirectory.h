#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The host folder a target's file calls are confined to. Paths are relative
// to it; an absolute path, a ".." component, or a symbolic link that leads
// out of it is refused with EPERM. Results are those of the host's calls: a
// value of 0 or more, or minus the host's errno.
class HostDirectory {
public:
    HostDirectory() = default;
    HostDirectory(const HostDirectory&) = delete;
    HostDirectory& operator=(const HostDirectory&) = delete;
    ~HostDirectory();

    // False, with errno set, when the folder cannot be opened.
    bool open(const std::string& folder);
    bool isOpen() const { return mRoot >= 0; }

    // A new descriptor of the host, or minus errno.
    int openFile(const std::string& path, int flags, mode_t mode);
    int rename(const std::string& from, const std::string& to);
    int unlink(const std::string& path);
    int stat(const std::string& path, struct stat& status);

private:
    static int checkPath(const std::string& path);
    // openat2() beneath the folder: symbolic links are followed only while
    // they stay inside it.
    int openBeneath(const std::string& path, int flags, mode_t mode);
    // The descriptor of the folder that holds the path's last component, which goes to `name`.
    int openParent(const std::string& path, std::string& name);

    int mRoot = -1;
};
