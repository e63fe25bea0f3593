#pragma once

#include <limits>
#include <lua.hpp>
#include <string>
#include <vector>

namespace vuk::proc {

// The checked form of the arguments of vuk.proc.run and vuk.proc.spawn: the
// argument vector, the resolved program and the options. Kept in a LuaBox
// while it is collected, since reading Lua values may raise.
class Command {
public:
    // Collects argv (at argvIndex) and the options table (at optionsIndex);
    // misuse raises a Lua error. false, with message(), when the program
    // cannot be found.
    bool collect(lua_State* L, int argvIndex, int optionsIndex);

    const std::string& program() const { return mArgv.front(); }
    const std::string& path() const { return mPath; }
    const std::string& cwd() const { return mCwd; }
    bool hasStdin() const { return mHasStdin; }
    const std::string& stdinText() const { return mStdin; }
    double timeout() const { return mTimeout; }
    double outputLimit() const { return mOutputLimit; }
    bool mergeStderr() const { return mMergeStderr; }
    const std::string& stdoutPath() const { return mStdoutPath; }
    const std::string& stderrPath() const { return mStderrPath; }
    const std::string& message() const { return mMessage; }

    // Zero-terminated pointer arrays for execve, valid while the command lives.
    char** argv();
    char** envp();

private:
    void collectArgv(lua_State* L, int index);
    void collectOptions(lua_State* L, int index);
    void collectEnvironment(lua_State* L, int index);
    bool optionText(lua_State* L, int index, const char* name, std::string& out);
    std::string searchPath() const;

    std::vector<std::string> mArgv;
    std::string mPath;
    std::string mCwd;
    std::string mStdin;
    bool mHasStdin = false;
    double mTimeout = std::numeric_limits<double>::infinity();  // none
    double mOutputLimit = 0;
    bool mMergeStderr = false;
    std::string mStdoutPath;
    std::string mStderrPath;
    std::vector<std::string> mEnvironment;
    bool mHasEnvironment = false;
    std::vector<std::string> mEnvironmentNames;  // every name env sets or removes
    std::string mMessage;
    std::vector<char*> mArgvPointers;
    std::vector<char*> mEnvPointers;
};

// The executable regular file that name stands for: a path when it contains
// "/" (relative to base when base is not empty), else the first match in the
// directories of path (a colon-separated list; empty entries are skipped,
// relative ones taken from base). Empty when there is none.
std::string which(const std::string& name, const char* path, const std::string& base);

}  // namespace vuk::proc
