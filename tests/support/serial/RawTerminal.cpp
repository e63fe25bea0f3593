#include "vuk/testing/serial/RawTerminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

RawTerminal::RawTerminal(const std::string& path)
    : mDescriptor(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (mDescriptor < 0) {
        throw std::runtime_error("cannot open " + path);
    }
}

RawTerminal::~RawTerminal() { ::close(mDescriptor); }

// The remaining time is truncated to whole milliseconds; with 0.7 ms left it becomes 0, so no poll
// is made and false ends the caller's loop.
bool RawTerminal::waitFor(short events, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{mDescriptor, events, 0};
    return left.count() > 0 && ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
}

bool RawTerminal::writeAll(const std::string& data, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(mDescriptor, data.data() + done, data.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if ((written < 0 && errno != EAGAIN && errno != EINTR) || !waitFor(POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

std::string RawTerminal::read(std::size_t count, std::chrono::milliseconds timeout) {
    std::string data;
    readEach(count, timeout, [&data](const char* piece, std::size_t length) { data.append(piece, length); });
    return data;
}

std::size_t RawTerminal::discard(std::size_t count, std::chrono::milliseconds timeout) {
    return readEach(count, timeout, [](const char*, std::size_t) {});
}

std::size_t RawTerminal::readEach(std::size_t count, std::chrono::milliseconds timeout,
                                  const PieceSink& sink) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each read asks only for the bytes still wanted, so at most count bytes are consumed. For
    // example, with count 100000 the first read asks for at most 65536.
    std::array<char, 65536> buffer;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(mDescriptor, buffer.data(), std::min(count - done, buffer.size()));
        if (got > 0) {
            sink(buffer.data(), static_cast<std::size_t>(got));
            done += static_cast<std::size_t>(got);
        } else if ((got < 0 && errno != EAGAIN && errno != EINTR) || !waitFor(POLLIN, deadline)) {
            break;
        }
    }
    // May be fewer than count when the deadline passed or a read failed.
    return done;
}
