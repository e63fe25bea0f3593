#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// The far end of a pseudo-terminal pair, opened with plain POSIX calls;
// every wait has a deadline.
class RawTerminal {
public:
    explicit RawTerminal(const std::string& path);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // False if not all of it could be written within the time-out.
    bool writeAll(const std::string& data, std::chrono::milliseconds timeout);
    // Up to count bytes: all of them, or what came within the time-out.
    std::string read(std::size_t count, std::chrono::milliseconds timeout);
    // Reads as read() does but keeps nothing, for a reader that only counts:
    // how many bytes came within the time-out.
    std::size_t discard(std::size_t count, std::chrono::milliseconds timeout);

private:
    typedef std::function<void(const char* data, std::size_t length)> PieceSink;

    std::size_t readEach(std::size_t count, std::chrono::milliseconds timeout, const PieceSink& sink);
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline);

    int mDescriptor;
};
