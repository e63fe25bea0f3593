#pragma once

#include <string>
#include <vector>

#include "vuk/testing/common/TemporaryDirectory.h"

// This build installed with `cmake --install` as a packager does it: into a
// fresh staging root (DESTDIR) under a prefix with a space in its name, so the
// installed files work only if nothing in them depends on where they were built
// or where they will end up.
class InstalledTree {
public:
    InstalledTree();

    // Installs (again); false, with cmake's output in log(), when it fails.
    bool install();
    // The directory that holds bin/, lib/, ... of the installation.
    const std::string& prefix() const { return mPrefix; }
    std::string path(const std::string& relative) const { return mPrefix + "/" + relative; }
    // A fresh directory beside the staging root, for what a test builds.
    std::string workDirectory(const std::string& name) const;
    // The staged path of each file the last installation listed in install_manifest.txt.
    std::vector<std::string> manifest() const;
    // Every file and symbolic link under the staging root, sorted.
    std::vector<std::string> stagedFiles() const;
    const std::string& log() const { return mLog; }

private:
    TemporaryDirectory mTemp;
    std::string mStagingRoot;
    std::string mPrefix;
    std::string mLog;
};
