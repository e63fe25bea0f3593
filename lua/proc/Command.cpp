/*
 * Turns a Lua argv table and an options table into what posix_spawn needs. collect reads argv,
 * then the options, checks that cwd is a directory, resolves the program against the PATH the
 * child will see (relative to cwd) and stores an absolute path. Problems the caller can report
 * come back as false with a message, while malformed Lua values raise Lua errors. argv and envp
 * then build null-terminated arrays of pointers into strings the Command owns.
 */
#include "Command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vuk::proc {
namespace {

// Captured output of stdout and stderr together, unless the options say otherwise.
constexpr double kDefaultOutputLimit = 64.0 * 1024 * 1024;

// Raises a Lua error (it does not return) with the message cut to 511 characters.
void raise(lua_State* L, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The buffer cuts the text to 511 characters; passing it through "%s" keeps any % in it from being
// read as a format by luaL_error.
void raise(lua_State* L, const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    luaL_error(L, "%s", message);
}

// name taken relative to base (unless name is absolute or base empty).
std::string joined(const std::string& base, const std::string& name) {
    // Examples: joined("/srv", "bin/x") gives "/srv/bin/x", joined("/srv/", "x") gives "/srv/x",
    // and joined("/srv", "/usr/bin/x") gives "/usr/bin/x".
    if (base.empty() || name.front() == '/') {
        return name;
    }
    return base.back() == '/' ? base + name : base + "/" + name;
}

// path against the current directory: the child changes to its own
// directory before it runs the program.
std::string absolute(const std::string& path) {
    // Example: with cwd option "work" and the current directory /opt, the found "work/tools/run"
    // becomes "/opt/work/tools/run". Left relative, it would be resolved again from inside work
    // after the child's chdir. If getcwd fails, the path stays relative.
    if (path.front() == '/') {
        return path;
    }
    char current[PATH_MAX];
    return getcwd(current, sizeof(current)) ? joined(current, path) : path;
}

// 0 for a file this process may run, otherwise why not.
int runnable(const std::string& path) {
    // stat's errno when the path cannot be examined, EISDIR for a directory, and EACCES for
    // anything that is not a regular file or that access denies.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return errno;
    }
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) {
        return EACCES;
    }
    return 0;
}

bool isExecutableFile(const std::string& path) { return runnable(path) == 0; }

// Why the program cannot start: what is wrong with a path, or that a bare
// name is nowhere on PATH.
std::string notFound(const std::string& program, const std::string& base) {
    // A name with a slash is checked again to give the specific reason, such as the strerror text
    // for ENOENT or EACCES.
    if (program.find('/') == std::string::npos) {
        return program + ": not found on PATH";
    }
    return program + ": " + std::strerror(runnable(joined(base, program)));
}

// The string or number at index (other types: false); a zero byte in it
// raises "<what> contains a zero byte" unless zeroAllowed.
bool textAt(lua_State* L, int index, std::string& out, const char* what, bool zeroAllowed) {
    // Numbers are accepted and turned into their text by lua_tolstring. A length longer than
    // strlen means the text holds a zero byte.
    int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        return false;
    }
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    if (!zeroAllowed && std::strlen(text) != length) {
        raise(L, "%s contains a zero byte", what);
    }
    out.assign(text, length);
    return true;
}

}  // namespace

// Empty names find nothing. A name with a slash is taken as a path relative to base, with no PATH
// search. Otherwise the colon-separated entries are tried in order and the first executable wins.
// Example: PATH "/usr/bin::/bin" and name "ls" tries /usr/bin/ls, skips the empty entry, then
// tries /bin/ls. Relative entries are joined to base too.
std::string which(const std::string& name, const char* path, const std::string& base) {
    if (name.empty()) {
        return "";
    }
    if (name.find('/') != std::string::npos) {
        std::string candidate = joined(base, name);
        return isExecutableFile(candidate) ? candidate : "";
    }
    for (const char* start = path; start && *start;) {
        const char* end = std::strchr(start, ':');
        size_t length = end ? static_cast<size_t>(end - start) : std::strlen(start);
        if (length > 0) {
            std::string candidate = joined(base, joined(std::string(start, length), name));
            if (isExecutableFile(candidate)) {
                return candidate;
            }
        }
        // The last entry has no colon and ends the loop; after a trailing colon, start points at
        // the terminator and the loop stops.
        start = end ? end + 1 : nullptr;
    }
    return "";
}

bool Command::collect(lua_State* L, int argvIndex, int optionsIndex) {
    collectArgv(L, argvIndex);
    collectOptions(L, optionsIndex);
    struct stat info {};
    // No cwd gives 0, a failed stat gives its errno, and an existing non-directory gives ENOTDIR.
    int err = mCwd.empty() ? 0 : stat(mCwd.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (err != 0) {
        mMessage = ("cwd '" + mCwd + "': " + std::strerror(err)).substr(0, 511);
        return false;
    }
    // The lookup uses the child's PATH and cwd, so the program is found as the child would find
    // it.
    std::string found = which(program(), searchPath().c_str(), mCwd);
    if (found.empty()) {
        mMessage = notFound(program(), mCwd).substr(0, 511);
        return false;
    }
    mPath = absolute(found);
    return true;
}

void Command::collectArgv(lua_State* L, int index) {
    if (!lua_istable(L, index)) {
        raise(L, "argv must be a table, not a %s", luaL_typename(L, index));
    }
    // lua_rawlen and lua_rawgeti ignore metamethods, so only the table's own sequence counts.
    lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, index));
    if (count < 1) {
        raise(L, "argv must hold at least the program name");
    }
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, i);
        char what[32];
        std::snprintf(what, sizeof(what), "argv[%lld]", static_cast<long long>(i));
        mArgv.emplace_back();
        if (!textAt(L, -1, mArgv.back(), what, false)) {
            raise(L, "%s is not a string", what);
        }
        lua_pop(L, 1);
    }
}

void Command::collectOptions(lua_State* L, int index) {
    // The default is set before the nil check, so calls without options still get it.
    mOutputLimit = kDefaultOutputLimit;
    if (lua_isnoneornil(L, index)) {
        return;
    }
    if (!lua_istable(L, index)) {
        raise(L, "the options must be a table, not a %s", luaL_typename(L, index));
    }
    optionText(L, index, "cwd", mCwd);
    optionText(L, index, "stdout", mStdoutPath);
    optionText(L, index, "stderr", mStderrPath);
    // stdin, timeout, outputLimit, mergeStderr and env stay pushed until the single pop of five at
    // the end; env's index comes from lua_gettop so collectEnvironment gets an absolute one.
    lua_getfield(L, index, "stdin");
    // Unlike the other text options, stdin may hold zero bytes; any value that is not a string or
    // number leaves mHasStdin false.
    mHasStdin = textAt(L, -1, mStdin, "stdin", true);
    lua_getfield(L, index, "timeout");
    if (!lua_isnil(L, -1)) {
        // 0 is no waiting at all; NaN and negative times are mistakes.
        mTimeout = lua_isnumber(L, -1) ? static_cast<double>(lua_tonumber(L, -1)) : -1;
        // A non-number becomes -1, and NaN fails every comparison, so the negated test rejects
        // both as well as negative times.
        if (!(mTimeout >= 0)) {
            raise(L, "timeout must be a number of milliseconds (0 or more)");
        }
    }
    lua_getfield(L, index, "outputLimit");
    if (!lua_isnil(L, -1)) {
        double limit = lua_isnumber(L, -1) ? static_cast<double>(lua_tonumber(L, -1)) : -1;
        if (!(limit >= 0)) {
            raise(L, "outputLimit must be a number of bytes");
        }
        // Fractions are dropped: 1000.9 becomes 1000.
        mOutputLimit = std::floor(limit);
    }
    lua_getfield(L, index, "mergeStderr");
    // Any truthy value turns merging on.
    mMergeStderr = lua_toboolean(L, -1);
    lua_getfield(L, index, "env");
    if (!lua_isnil(L, -1)) {
        if (!lua_istable(L, -1)) {
            raise(L, "env must be a table of names and values");
        }
        collectEnvironment(L, lua_gettop(L));
    }
    lua_pop(L, 5);
}

// A string option: true when present; a zero byte in it raises.
bool Command::optionText(lua_State* L, int index, const char* name, std::string& out) {
    lua_getfield(L, index, name);
    bool present = textAt(L, -1, out, name, false);
    lua_pop(L, 1);
    return present;
}

// The child's environment: the current one without every variable env
// names, then the variables env sets.
void Command::collectEnvironment(lua_State* L, int index) {
    // Holds NAME=value for each variable env sets; a variable set to false only removes the
    // inherited one.
    std::vector<std::string> settings;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        // Keys are checked to be strings before lua_tolstring, which would otherwise convert a
        // number key in place and upset lua_next.
        if (lua_type(L, -2) != LUA_TSTRING) {
            raise(L, "env: every name must be a string");
        }
        size_t length = 0;
        const char* name = lua_tolstring(L, -2, &length);
        if (length == 0 || std::memchr(name, '=', length) || std::strlen(name) != length) {
            raise(L, "env: '%s' is not a usable variable name", name);
        }
        mEnvironmentNames.emplace_back(name, length);
        // Example: env = {PATH = "/bin", HOME = false} removes PATH and HOME from the inherited
        // list and then appends "PATH=/bin".
        if (!(lua_isboolean(L, -1) && !lua_toboolean(L, -1))) {
            char what[300];
            std::snprintf(what, sizeof(what), "env: the value of '%s'", name);
            std::string value;
            if (!textAt(L, -1, value, what, false)) {
                raise(L, "env: the value of '%s' must be a string or false", name);
            }
            settings.push_back(mEnvironmentNames.back() + "=" + value);
        }
        lua_pop(L, 1);
    }
    // Each inherited entry is compared against every named variable, and any match is dropped.
    for (char** entry = environ; *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        std::string name(*entry, equals ? static_cast<size_t>(equals - *entry) : std::strlen(*entry));
        bool named = false;
        for (const std::string& other : mEnvironmentNames) {
            named = named || other == name;
        }
        if (!named) {
            mEnvironment.emplace_back(*entry);
        }
    }
    mEnvironment.insert(mEnvironment.end(), settings.begin(), settings.end());
    mHasEnvironment = true;
}

// The PATH the program is looked up in: the child's own when env names it.
std::string Command::searchPath() const {
    // Without env this is the process's own PATH. With env it is only a PATH= entry of the built
    // list, and with none it is empty, so which then finds only names with a slash.
    if (!mHasEnvironment) {
        const char* path = std::getenv("PATH");
        return path ? path : "";
    }
    for (const std::string& entry : mEnvironment) {
        if (entry.compare(0, 5, "PATH=") == 0) {
            return entry.substr(5);
        }
    }
    return "";
}

// Rebuilt on each call as pointers into mArgv's strings, with the terminating null that exec
// requires.
char** Command::argv() {
    mArgvPointers.clear();
    for (std::string& argument : mArgv) {
        mArgvPointers.push_back(argument.data());
    }
    mArgvPointers.push_back(nullptr);
    return mArgvPointers.data();
}

char** Command::envp() {
    if (!mHasEnvironment) {
        // Without env the child inherits this process's environment unchanged.
        return environ;
    }
    mEnvPointers.clear();
    for (std::string& entry : mEnvironment) {
        mEnvPointers.push_back(entry.data());
    }
    mEnvPointers.push_back(nullptr);
    return mEnvPointers.data();
}

}  // namespace vuk::proc
