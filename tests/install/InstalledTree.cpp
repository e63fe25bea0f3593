/*
 * Stages a `cmake --install` of the build into a temporary staging root under a prefix with a
 * space in it. It exposes the resulting paths, the install log, and two sorted file lists for
 * comparison: one from install_manifest.txt and one from walking the staging root.
 */
#include "InstalledTree.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "vuk/testing/common/ProgramRunner.h"

namespace fs = boost::filesystem;

namespace {

// It starts with '/', so appending it to the staging root gives a path such as "<temp>/staging
// root/opt/vuk install".
const char* const kInstallPrefix = "/opt/vuk install";

}  // namespace

// This depends on mTemp being declared before mStagingRoot, and mStagingRoot before mPrefix.
InstalledTree::InstalledTree()
    : mStagingRoot(mTemp.file("staging root")), mPrefix(mStagingRoot + kInstallPrefix) {}

bool InstalledTree::install() {
    // DESTDIR redirects every file under the staging root, while the manifest keeps recording
    // paths under kInstallPrefix alone.
    const ProgramRunner::Result r = ProgramRunner(VUK_CMAKE)
                                        .env("DESTDIR", mStagingRoot)
                                        .timeout(std::chrono::minutes(2))
                                        .run({"--install", VUK_BUILD_DIR, "--prefix", kInstallPrefix});
    mLog = r.out + r.err;
    // A run that hits the timeout counts as a failure even if it reports exit code 0.
    return r.exitCode == 0 && !r.timedOut;
}

std::string InstalledTree::workDirectory(const std::string& name) const {
    const fs::path directory = mTemp.path() / name;
    fs::create_directories(directory);
    return directory.string();
}

std::vector<std::string> InstalledTree::manifest() const {
    // The manifest names the files as installed, without the staging root.
    std::ifstream in(std::string(VUK_BUILD_DIR) + "/install_manifest.txt");
    std::vector<std::string> files;
    for (std::string line; std::getline(in, line);) {
        files.push_back(mStagingRoot + line);
    }
    // Sorting puts the list in the same order as stagedFiles(), so the two vectors can be compared
    // directly.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> InstalledTree::stagedFiles() const {
    std::vector<std::string> files;
    if (!fs::exists(mStagingRoot)) {
        return files;
    }
    for (fs::recursive_directory_iterator it(mStagingRoot), end; it != end; ++it) {
        // symlink_status does not follow links, so a library symlink is listed as an entry of its
        // own.
        if (!fs::is_directory(it->symlink_status())) {
            files.push_back(it->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}
