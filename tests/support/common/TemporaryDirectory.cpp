/*
 * Creates a uniquely named directory under the system temporary path, where each % becomes a
 * random hex digit. On destruction it removes the directory recursively and ignores errors so the
 * destructor cannot throw.
 */
#include "vuk/testing/common/TemporaryDirectory.h"

#include <boost/filesystem/operations.hpp>

TemporaryDirectory::TemporaryDirectory()
    : mPath(boost::filesystem::temp_directory_path() /
            boost::filesystem::unique_path("vuk-test-%%%%%%%%%%%%")) {
    boost::filesystem::create_directories(mPath);
}

TemporaryDirectory::~TemporaryDirectory() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(mPath, ignored);
}

std::string TemporaryDirectory::file(const std::string& name) const { return (mPath / name).string(); }
