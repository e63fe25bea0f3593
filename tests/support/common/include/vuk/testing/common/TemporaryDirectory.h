#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

// A fresh directory under the system's temporary directory, removed with all
// it holds on destruction, so that tests running side by side (in this tree or
// another build) never share a file.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const boost::filesystem::path& path() const { return mPath; }
    // The path of a file called name in the directory.
    std::string file(const std::string& name) const;

private:
    boost::filesystem::path mPath;
};
