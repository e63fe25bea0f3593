/*
 * Shared helpers for the module functions: argument checks that raise Lua errors, the
 * nil-message-code return convention, directory lookups from /proc and the environment, and timing
 * built on CLOCK_MONOTONIC and nanosleep.
 */
#include "vuk/lua/core/Helpers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vuk {

std::filesystem::path toPath(const char* text, size_t length) {
    return std::filesystem::path(std::string(text, length));
}

std::filesystem::path toPath(const std::string& text) { return std::filesystem::path(text); }

std::string fromPath(const std::filesystem::path& path) { return path.native(); }

bool isSeparator(char c) { return c == '/'; }

const char* checkCString(lua_State* L, int index, size_t* length) {
    size_t size = 0;
    const char* text = luaL_checklstring(L, index, &size);
    // strlen stops at the first zero byte, so "a\0b" (size 3, strlen 1) raises. luaL_argerror does
    // not return.
    if (std::strlen(text) != size) {
        luaL_argerror(L, index, "contains a zero byte");
    }
    if (length) {
        *length = size;
    }
    return text;
}

std::filesystem::path checkPath(lua_State* L, int index, std::string* out) {
    size_t length = 0;
    const char* text = checkCString(L, index, &length);
    if (out) {
        out->assign(text, length);
    }
    return toPath(text, length);
}

int pushError(lua_State* L, const std::string& context, int code, const std::string& message) {
    lua_pushnil(L);
    if (context.empty()) {
        // Without a context the message stands alone; otherwise it reads "context: message".
        lua_pushlstring(L, message.data(), message.size());
    } else {
        lua_pushfstring(L, "%s: %s", context.c_str(), message.c_str());
    }
    lua_pushinteger(L, code);
    // Three results: nil, the message and the code.
    return 3;
}

int pushErrno(lua_State* L, const std::string& context, int err) {
    return pushError(L, context, err, std::strerror(err));
}

int pushMessage(lua_State* L, const std::string& message) {
    lua_pushnil(L);
    lua_pushlstring(L, message.data(), message.size());
    return 2;
}

int raiseMemoryError(lua_State* L) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
}

std::string executableDirectory() {
    char buffer[4096];
    // One byte is left spare because readlink adds no terminating zero; the string is built from
    // count instead.
    ssize_t count = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (count <= 0) {
        return "";
    }
    std::string path(buffer, static_cast<size_t>(count));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    // Doubled slashes before the last component are trimmed too: "/usr/bin//vuk-lua" gives
    // "/usr/bin", while "/vuk-lua" gives "/".
    while (slash > 1 && path[slash - 1] == '/') {
        --slash;
    }
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::string temporaryDirectory() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        const char* value = std::getenv(name);
        // An unset or empty variable falls through to the next one.
        if (!value || !*value) {
            continue;
        }
        std::string directory(value);
        // Trailing slashes are removed but a lone "/" stays: "/var/tmp//" becomes "/var/tmp".
        while (directory.size() > 1 && directory.back() == '/') {
            directory.pop_back();
        }
        return directory;
    }
    return "/tmp";
}

double monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // E.g. 2 s and 500000 ns give 2000.5.
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1000000.0;
}

void sleepMilliseconds(double ms) {
    // The negated comparison also catches NaN, which compares false with everything.
    if (!(ms > 0)) {
        return;
    }
    if (ms > kLongestSleep) {
        ms = kLongestSleep;
    }
    timespec request{};
    request.tv_sec = static_cast<time_t>(ms / 1000);
    // E.g. 1500.25 ms splits into 1 s and 500250000 ns. The clamp above keeps tv_sec in range.
    request.tv_nsec = static_cast<long>((ms - static_cast<double>(request.tv_sec) * 1000) * 1000000);
    timespec remaining{};
    // An interrupted sleep resumes with the time still left, so signals don't shorten it.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

}  // namespace vuk
