#pragma once

#include <cstdio>
#include <filesystem>
#include <lua.hpp>
#include <new>
#include <stdexcept>
#include <string>

// Small helpers the vuk modules share: paths, the error-return convention,
// program and temporary directories, a monotonic clock and a sleep.
namespace vuk {

// Paths are byte strings on this platform; no conversion is done either way.
std::filesystem::path toPath(const char* text, size_t length);
std::filesystem::path toPath(const std::string& text);
std::string fromPath(const std::filesystem::path& path);
bool isSeparator(char c);

// The string argument at index (a number converts) for a system call: one
// with a zero byte in it raises the argument error instead of being cut there.
const char* checkCString(lua_State* L, int index, size_t* length = nullptr);

// The string argument at index as a path (raises the argument error otherwise,
// also for a zero byte in it); the text itself is copied into out when out is
// given.
std::filesystem::path checkPath(lua_State* L, int index, std::string* out = nullptr);

// Failures from the system or the environment come back to scripts as
// nil, a message and possibly a code; misuse of an argument raises instead.
int pushError(lua_State* L, const std::string& context, int code, const std::string& message);
int pushErrno(lua_State* L, const std::string& context, int err);
int pushMessage(lua_State* L, const std::string& message);

// Raises Lua's "not enough memory" error.
int raiseMemoryError(lua_State* L);

// Runs work, the C++ part of a Lua C function, so that no C++ exception
// crosses a Lua frame: std::bad_alloc (and std::length_error) becomes Lua's
// memory error, any other std::exception a Lua error with its text, raised
// once work's objects are gone. work may raise Lua errors itself only while it
// holds no C++ object that needs destroying (see LuaBox).
template <typename Work>
int guard(lua_State* L, Work&& work) {
    char message[256] = "";
    bool outOfMemory = false;
    try {
        return work();
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (const std::length_error&) {
        outOfMemory = true;
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof(message), "%s", e.what());
    }
    if (outOfMemory) {
        return raiseMemoryError(L);
    }
    return luaL_error(L, "%s", message);
}

std::string executableDirectory();
std::string temporaryDirectory();
double monotonicMilliseconds();
// Sleeps ms milliseconds; nothing for 0, less or NaN, at most kLongestSleep.
void sleepMilliseconds(double ms);
// About 292 years in milliseconds: the most that 64 bits of nanoseconds hold.
constexpr double kLongestSleep = 9.2e12;

}  // namespace vuk
