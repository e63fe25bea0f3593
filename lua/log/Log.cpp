/*
 * Keeps the process's log level and output file behind one mutex and writes each message as one
 * line: a UTC timestamp, the level name, a fixed tag and the text. parseLevel accepts several
 * names per level while levelName returns one, so "warning" reads back as "warn". Every write
 * holds the lock for the whole line and then flushes it.
 */
#include "vuk/lua/log/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vuk::log {
namespace {

struct NamedLevel {
    const char* name;
    Level level;
};

// Besides "warn" and "off", the severity names of MCP logging notifications.
constexpr NamedLevel kLevelNames[] = {
    {"debug", Level::Debug},     {"info", Level::Info},   {"notice", Level::Info},    {"warn", Level::Warn},
    {"warning", Level::Warn},    {"error", Level::Error}, {"critical", Level::Error}, {"alert", Level::Error},
    {"emergency", Level::Error}, {"off", Level::Off},
};

std::mutex g_mutex;
Level g_level = Level::Info;
FILE* g_file = nullptr;

// 2025-06-18T09:30:05.042Z
void formatTimestamp(char (&out)[32]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    size_t used = strftime(out, sizeof(out), "%Y-%m-%dT%H:%M:%S", &utc);
    // Milliseconds are truncated from nanoseconds, so 42999999 ns prints .042; the 19-character
    // date and the 5-character suffix fit in 32 bytes.
    snprintf(out + used, sizeof(out) - used, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000));
}

}  // namespace

bool parseLevel(const char* name, Level& out) {
    for (const NamedLevel& entry : kLevelNames) {
        if (std::strcmp(entry.name, name) == 0) {
            out = entry.level;
            return true;
        }
    }
    return false;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warn:
            return "warn";
        case Level::Error:
            return "error";
        default:
            return "off";
    }
}

void setLevel(Level level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_level = level;
}

Level level() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_level;
}

bool setFile(const char* path, std::string* error) {
    // The file is opened before the lock is taken, so a slow open does not hold back writers; the
    // "e" in the mode asks for close-on-exec.
    FILE* file = std::fopen(path, "abe");
    if (!file) {
        if (error) {
            *error = std::string(path) + ": " + std::strerror(errno);
        }
        return false;
    }
    std::setvbuf(file, nullptr, _IOLBF, 4096);
    std::lock_guard<std::mutex> lock(g_mutex);
    // The old file is closed under the lock, so no write can still be using it.
    if (g_file) {
        std::fclose(g_file);
    }
    g_file = file;
    return true;
}

int fileDescriptor() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // 2 is standard error's descriptor, where write goes when no file is set.
    return g_file ? fileno(g_file) : 2;
}

void write(Level level, const char* message, size_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Levels compare by their enum order; with Off set, every other level is dropped.
    if (level < g_level) {
        return;
    }
    char stamp[32];
    formatTimestamp(stamp);
    FILE* out = g_file ? g_file : stderr;
    std::fprintf(out, "%s %-5s vuk-lua: ", stamp, levelName(level));
    std::fwrite(message, 1, length, out);
    std::fputc('\n', out);
    std::fflush(out);
}

void write(Level level, const std::string& message) { write(level, message.data(), message.size()); }

}  // namespace vuk::log
