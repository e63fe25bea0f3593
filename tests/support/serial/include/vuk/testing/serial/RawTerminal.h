#pragma once

#include <chrono>
#include <cstddef>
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

private:
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline);

    int mDescriptor;
};
