// The installed tree, used from where it was installed with nothing of the
// build tree on any path: vuk-gdb finds its plug-ins, vuk-lua runs, and the
// host example builds against the library through pkg-config and CMake and
// serves the TALVO peer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "InstalledTree.h"
#include "vuk/testing/common/Loopback.h"
#include "vuk/testing/common/ProgramRunner.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace bp = boost::process;
namespace fs = boost::filesystem;

namespace {

const std::string kVersion = VUK_VERSION;
const std::string kSoName = "libVukExtModeServer.so." + std::to_string(VUK_VERSION_MAJOR);
const std::string kLibDir = VUK_INSTALL_LIBDIR;
const std::string kPluginDir = VUK_INSTALL_PLUGINDIR;
const char* const kCleanPath = "PATH=/usr/bin:/bin";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program in a fresh directory with an environment of
// PATH=/usr/bin:/bin and the given assignments only: no LD_LIBRARY_PATH, and
// nothing of the build tree in the current directory either.
ProgramRunner::Result runClean(const InstalledTree& tree, const std::string& program,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& assignments = {}) {
    std::vector<std::string> all{"-i", "-C", tree.workDirectory("current"), kCleanPath};
    all.insert(all.end(), assignments.begin(), assignments.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return ProgramRunner("/usr/bin/env").timeout(std::chrono::minutes(3)).run(all);
}

class Install : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tree.install()) << tree.log(); }

    InstalledTree tree;
};

TEST_F(Install, LayoutHoldsEveryPart) {
    const std::vector<std::string> parts{"bin/vuk-gdb",
                                         "bin/vuk-lua",
                                         kPluginDir + "/libVukSocketSerial.so",
                                         kPluginDir + "/libVukIpcSerial.so",
                                         kPluginDir + "/libVukBoostSerial.so",
                                         kLibDir + "/libVukExtModeServer.so." + kVersion,
                                         "include/vuk/extmode/vuk_extmode_server.h",
                                         kLibDir + "/pkgconfig/vuk-extmode.pc",
                                         kLibDir + "/cmake/vuk/vukConfig.cmake",
                                         kLibDir + "/cmake/vuk/vukConfigVersion.cmake",
                                         kLibDir + "/cmake/vuk/vukTargets.cmake",
                                         "share/doc/vuk/README.md",
                                         "share/doc/vuk/lua/README.md",
                                         "share/doc/vuk/copyright",
                                         "share/doc/vuk/changelog.gz"};
    for (const auto& part : parts) {
        EXPECT_TRUE(fs::is_regular_file(tree.path(part))) << part;
    }
}

// libVukExtModeServer.so -> .so.2 -> .so.2.4.0, and the SONAME is .so.2.
TEST_F(Install, LibraryCarriesItsVersionAndSoname) {
    const std::string lib = tree.path(kLibDir + "/");
    EXPECT_EQ(fs::read_symlink(lib + "libVukExtModeServer.so").string(), kSoName);
    EXPECT_EQ(fs::read_symlink(lib + kSoName).string(), "libVukExtModeServer.so." + kVersion);
    const ProgramRunner::Result r = runClean(tree, "objdump", {"-p", lib + kSoName});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "SONAME               " + kSoName + "\n")) << r.out;
}

// The CMake package and the .pc file find the prefix from their own place.
TEST_F(Install, PackageFilesNameNeitherTheBuildNorTheSourceTree) {
    for (const auto& file : {kLibDir + "/pkgconfig/vuk-extmode.pc", kLibDir + "/cmake/vuk/vukConfig.cmake",
                             kLibDir + "/cmake/vuk/vukTargets.cmake"}) {
        const std::string text = fileText(tree.path(file));
        EXPECT_FALSE(text.empty()) << file;
        EXPECT_FALSE(contains(text, VUK_BUILD_DIR)) << file;
        EXPECT_FALSE(contains(text, VUK_SOURCE_DIR)) << file;
    }
}

TEST_F(Install, LoaderNamesTheProjectVersion) {
    const ProgramRunner::Result r = runClean(tree, tree.path("bin/vuk-gdb"), {"--help"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "GDB client v" + kVersion + " ")) << r.out;
}

// Every entry of the installed loader's run path is relative to the loader;
// an empty one would make it load plug-ins from the current directory.
TEST_F(Install, LoaderRunPathIsRelativeToTheLoaderOnly) {
    const ProgramRunner::Result r = runClean(tree, "objdump", {"-p", tree.path("bin/vuk-gdb")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string key;
    std::string value;
    for (std::string line; std::getline(lines, line) && key != "RUNPATH" && key != "RPATH";) {
        std::istringstream(line) >> key >> value;
    }
    ASSERT_TRUE(key == "RUNPATH" || key == "RPATH") << r.out;
    std::istringstream entries(value + ":");
    for (std::string entry; std::getline(entries, entry, ':');) {
        EXPECT_EQ(entry.rfind("$ORIGIN", 0), 0u) << value;
    }
}

TEST_F(Install, LoaderFindsItsPluginsFromTheInstalledPlace) {
    GdbServerSim sim;
    sim.start();
    const ProgramRunner::Result r =
        runClean(tree, tree.path("bin/vuk-gdb"),
                 {"load", std::string(VUK_FIXTURE_DIR) + "/flash.elf", "--port", std::to_string(sim.port())});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Programming done.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Healthy exit.\n")) << r.out;
}

TEST_F(Install, LuaRunsFromTheInstalledPlace) {
    const ProgramRunner::Result r =
        runClean(tree, tree.path("bin/vuk-lua"), {"-e", "print(require('vuk').json.encode({1}))"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "[1]\n");
}

// Installing over an installation changes nothing, and removing what the
// manifest lists leaves no file behind.
TEST_F(Install, ManifestListsEveryFileOfARepeatedInstallation) {
    ASSERT_TRUE(tree.install()) << tree.log();
    const std::vector<std::string> listed = tree.manifest();
    EXPECT_EQ(tree.stagedFiles(), listed);
    for (const auto& file : listed) {
        fs::remove(file);
    }
    EXPECT_EQ(tree.stagedFiles(), std::vector<std::string>());
}

struct Built {
    std::string program;
    std::string log;
};

Built inTree(const InstalledTree&) { return {VUK_EXAMPLE_HOST_IN_TREE, ""}; }

// As a Makefile would: cc with the flags pkg-config gives, which escape the
// spaces of the prefix for the shell.
Built throughPkgConfig(const InstalledTree& tree) {
    const std::string program = tree.workDirectory("pkg-config build") + "/extmode-host";
    const std::string flags = "$(pkg-config --cflags --libs vuk-extmode)";
    const std::string rpath = "-Wl,-rpath,$(pkg-config --variable=libdir vuk-extmode)";
    const std::string command = "eval \"cc " VUK_SANITIZE_FLAGS
                                " -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra"
                                " -Werror -o \\\"\\$0\\\" \\\"\\$1\\\" " +
                                flags + " -pthread " + rpath + "\"";
    const ProgramRunner::Result r = runClean(
        tree, "sh", {"-c", command, program, std::string(VUK_EXAMPLE_HOST_SOURCE_DIR) + "/extmode_host.c"},
        {"PKG_CONFIG_PATH=" + tree.path(kLibDir + "/pkgconfig")});
    return {r.exitCode == 0 ? program : "", command + "\n" + r.out + r.err};
}

Built throughFindPackage(const InstalledTree& tree) {
    const std::string build = tree.workDirectory("cmake build");
    ProgramRunner::Result r =
        runClean(tree, VUK_CMAKE,
                 {"-S", VUK_EXAMPLE_HOST_SOURCE_DIR, "-B", build, "-G", "Ninja",
                  "-DCMAKE_PREFIX_PATH=" + tree.prefix(), "-DCMAKE_C_FLAGS=" VUK_SANITIZE_FLAGS});
    std::string log = r.out + r.err;
    if (r.exitCode == 0) {
        r = runClean(tree, VUK_CMAKE, {"--build", build});
        log += r.out + r.err;
    }
    return {r.exitCode == 0 ? build + "/extmode-host" : "", log};
}

struct HostBuild {
    const char* name;
    Built (*build)(const InstalledTree&);
};

class InstallHostExample : public Install, public ::testing::WithParamInterface<HostBuild> {};

struct HostRun {
    bool served = false;
    std::string output;
    ProgramRunner::Result peer;
};

// Starts the host on a free port, in the given directory with a clean
// environment; another program may take the port first, so it is tried three
// times. Once the host says it serves, the TALVO peer plays five rounds against
// it and leaves, and the host stops.
HostRun serveTalvoPeer(const std::string& program, const std::string& directory) {
    HostRun run;
    bp::environment clean;
    clean["PATH"] = "/usr/bin:/bin";
    for (int attempt = 0; attempt < 3 && !run.served; ++attempt) {
        boost::asio::io_context io;
        bp::async_pipe out(io);
        const unsigned short port = Loopback::freePort();
        bp::child host(program, std::to_string(port), clean, bp::start_dir = directory, bp::std_out > out);
        boost::asio::streambuf buffer;
        bool started = false;
        boost::asio::async_read_until(
            out, buffer, '\n',
            [&](const boost::system::error_code& error, std::size_t) { started = !error; });
        io.run_for(std::chrono::seconds(30));
        if (started) {
            run.peer = ProgramRunner(VUK_TALVO_PEER).run({std::to_string(port), "split", "5"});
            io.restart();
            boost::asio::async_read(out, buffer, [](const boost::system::error_code&, std::size_t) {});
            io.run_for(std::chrono::seconds(90));
        }
        if (!io.stopped()) {
            host.terminate();
        }
        host.wait();
        run.output = std::string(std::istreambuf_iterator<char>(&buffer), {});
        run.served = started && host.exit_code() == 0;
    }
    return run;
}

TEST_P(InstallHostExample, ServesTheTalvoPeer) {
    const Built built = GetParam().build(tree);
    ASSERT_FALSE(built.program.empty()) << built.log;
    const HostRun run = serveTalvoPeer(built.program, tree.workDirectory("current"));
    EXPECT_EQ(run.peer.exitCode, 0) << run.peer.out << run.peer.err;
    EXPECT_TRUE(run.served) << run.output;
    EXPECT_TRUE(contains(run.output, "TALVO session served\n")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Builds, InstallHostExample,
                         ::testing::Values(HostBuild{"InTree", inTree},
                                           HostBuild{"PkgConfig", throughPkgConfig},
                                           HostBuild{"FindPackage", throughFindPackage}),
                         [](const ::testing::TestParamInfo<HostBuild>& info) { return info.param.name; });

}  // namespace
