// vuk.sys: clock, sleep, process id, directories, environment, platform.
#include "vuk/lua/sys/SysModule.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vuk/lua/core/Helpers.h"

// The process environment as POSIX keeps it: an array of "NAME=value" strings that ends with a
// null pointer.
extern char** environ;

namespace {

int monotonicClock(lua_State* L) {
    lua_pushnumber(L, vuk::monotonicMilliseconds());
    return 1;
}

// Builds a fresh table from environ, splitting each entry at its first '=': "A=b=c" gives key "A"
// with value "b=c". Entries without '=' are skipped, and when a name occurs twice the later entry
// wins.
int pushEnvironment(lua_State* L) {
    lua_newtable(L);
    for (char** entry = environ; *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals) {
            continue;
        }
        lua_pushlstring(L, *entry, static_cast<size_t>(equals - *entry));
        lua_pushstring(L, equals + 1);
        lua_rawset(L, -3);
    }
    return 1;
}

// env(), env(name), env(name, value), env(name, false). Only false removes:
// a nil passed by mistake must not delete the variable.
int environment(lua_State* L) {
    int count = lua_gettop(L);
    // A single nil argument lists the environment just as no argument does.
    if (count == 0 || (count == 1 && lua_isnil(L, 1))) {
        return pushEnvironment(L);
    }
    const char* name = vuk::checkCString(L, 1);
    if (count == 1) {
        const char* value = std::getenv(name);
        if (!value) {
            // An unset variable gives no results, which the caller reads as nil.
            return 0;
        }
        lua_pushstring(L, value);
        return 1;
    }
    int result;
    if (lua_isnil(L, 2)) {
        luaL_argerror(L, 2, "string or false expected, got nil");
    }
    // Only the boolean false unsets. true falls through to the string check and raises a type
    // error, while numbers pass lua_isstring.
    if (lua_isboolean(L, 2) && !lua_toboolean(L, 2)) {
        result = unsetenv(name);
    } else {
        if (!lua_isstring(L, 2)) {
            luaL_typeerror(L, 2, "string");
        }
        result = setenv(name, vuk::checkCString(L, 2), 1);
    }
    if (result != 0) {
        // errno is read at once, before any later call can overwrite it.
        int err = errno;
        return vuk::guard(L, [&] { return vuk::pushErrno(L, name, err); });
    }
    lua_pushboolean(L, 1);
    return 1;
}

int exedir(lua_State* L) {
    return vuk::guard(L, [&] {
        std::string directory = vuk::executableDirectory();
        // An empty path from executableDirectory counts as failure.
        if (directory.empty()) {
            return vuk::pushMessage(L, "cannot determine the executable's directory");
        }
        lua_pushlstring(L, directory.data(), directory.size());
        return 1;
    });
}

int homedir(lua_State* L) {
    const char* home = std::getenv("HOME");
    // HOME that is unset and HOME that is empty both give the message.
    if (home && *home) {
        lua_pushstring(L, home);
        return 1;
    }
    return vuk::guard(L, [&] { return vuk::pushMessage(L, "no home directory in the environment"); });
}

int processId(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(getpid()));
    return 1;
}

// Not a number, an infinity or a time beyond what the system can sleep is
// refused rather than cast; 0 and less return at once.
int sleepFor(lua_State* L) {
    double ms = static_cast<double>(luaL_checknumber(L, 1));
    luaL_argcheck(L, std::isfinite(ms) && ms <= vuk::kLongestSleep, 1,
                  "a finite number of milliseconds expected");
    vuk::sleepMilliseconds(ms);
    return 0;
}

// The "platform" entry has no function, so luaL_newlib reserves the field with false;
// luaopen_vuk_sys then replaces it with the platform string.
const luaL_Reg kSysFunctions[] = {
    {"clock", monotonicClock}, {"env", environment}, {"exedir", exedir},    {"homedir", homedir},
    {"pid", processId},        {"sleep", sleepFor},  {"platform", nullptr}, {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_vuk_sys(lua_State* L) {
    // Raises an error when the module and the running Lua core do not match.
    luaL_checkversion(L);
    luaL_newlib(L, kSysFunctions);
    lua_pushliteral(L, "linux");
    lua_setfield(L, -2, "platform");
    return 1;
}
