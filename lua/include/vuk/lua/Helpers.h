#pragma once

#include <filesystem>
#include <lua.hpp>
#include <string>

// Small helpers the vuk modules share: paths, the error-return convention,
// program and temporary directories, a monotonic clock and a sleep.
namespace vuk {

// Paths are byte strings on this platform; no conversion is done either way.
std::filesystem::path toPath(const char* text, size_t length);
std::filesystem::path toPath(const std::string& text);
std::string fromPath(const std::filesystem::path& path);
bool isSeparator(char c);

// The string argument at index as a path (raises the argument error otherwise);
// the text itself is copied into out when out is given.
std::filesystem::path checkPath(lua_State* L, int index, std::string* out = nullptr);

// Failures from the system or the environment come back to scripts as
// nil, a message and possibly a code; misuse of an argument raises instead.
int pushError(lua_State* L, const std::string& context, int code, const std::string& message);
int pushErrno(lua_State* L, const std::string& context, int err);
int pushMessage(lua_State* L, const std::string& message);

std::string executableDirectory();
std::string temporaryDirectory();
double monotonicMilliseconds();
void sleepMilliseconds(double ms);

}  // namespace vuk
