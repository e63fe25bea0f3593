#pragma once

#include <cstddef>
#include <string>

// The one diagnostic channel of vuk-lua: timestamped lines to standard error
// or to a log file, never to standard output (which may carry a protocol).
namespace vuk::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

bool parseLevel(const char* name, Level& out);
const char* levelName(Level level);
void setLevel(Level level);
Level level();

// Opens path for appending, close-on-exec so that no child inherits it; on
// failure the previous file stays and error (when given) receives the path
// and the system's text.
bool setFile(const char* path, std::string* error);
int fileDescriptor();

void write(Level level, const char* message, size_t length);
void write(Level level, const std::string& message);

}  // namespace vuk::log
