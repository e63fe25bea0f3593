/*
 * Hands a spawned child's output to the script piece by piece: read first tries take on each
 * pipe's buffer, and only when neither has a result does it wait for a pipe to become readable and
 * fill both buffers with one read each. Each pipe keeps its own descriptor and buffer; a closed
 * descriptor with an empty buffer counts as ended.
 */
#include "ProcessStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "vuk/lua/core/Helpers.h"

namespace vuk::proc {
namespace {

constexpr size_t kChunk = 65536;

}  // namespace

ProcessStreams::ProcessStreams(Descriptor out, Descriptor err, size_t limit)
    : mPipes{{std::move(out), {}, Stream::Out}, {std::move(err), {}, Stream::Err}},
      mLimit(std::max<size_t>(limit, 1)) {
    for (Pipe& pipe : mPipes) {
        if (pipe.fd.valid()) {
            fcntl(pipe.fd.get(), F_SETFL, fcntl(pipe.fd.get(), F_GETFL) | O_NONBLOCK);
        }
    }
}

ProcessStreams::Read ProcessStreams::read(double timeoutMs, bool lines, std::string& text, Stream& from) {
    // -1 means no deadline; wait then polls without a timeout.
    double deadline = timeoutMs < 0 ? -1 : monotonicMilliseconds() + timeoutMs;
    for (;;) {
        bool open = false;
        for (Pipe& pipe : mPipes) {
            // stdout is tried before stderr on every pass.
            if (take(pipe, lines, text)) {
                from = pipe.stream;
                return Read::Data;
            }
            open = open || pipe.fd.valid();
        }
        if (!open) {
            return Read::End;
        }
        if (!wait(deadline)) {
            return Read::TimedOut;
        }
        for (Pipe& pipe : mPipes) {
            fill(pipe, lines);
        }
    }
}

void ProcessStreams::close() {
    for (Pipe& pipe : mPipes) {
        pipe.fd.reset();
        pipe.buffer.clear();
    }
}

// What the buffer can give now: a whole line, a full piece, or the rest once
// the pipe has ended (any data at all when not reading lines).
bool ProcessStreams::take(Pipe& pipe, bool lines, std::string& text) {
    if (pipe.buffer.empty()) {
        return false;
    }
    // Without a newline a line is given only once the buffer holds limit bytes or the pipe has
    // ended. With a limit of 4, "abcdef" gives "abcd" and then "ef".
    size_t end = lines ? pipe.buffer.find('\n') : pipe.buffer.size();
    size_t skip = end == std::string::npos ? 0 : 1;
    if (end == std::string::npos) {
        if (pipe.buffer.size() < mLimit && pipe.fd.valid()) {
            return false;
        }
        end = std::min(pipe.buffer.size(), mLimit);
    }
    text.assign(pipe.buffer, 0, end);
    // skip also removes the newline, which the returned line leaves out.
    pipe.buffer.erase(0, end + skip);
    return true;
}

// Until a pipe is readable (true) or the deadline (false).
bool ProcessStreams::wait(double deadline) {
    pollfd entries[2];
    nfds_t count = 0;
    for (Pipe& pipe : mPipes) {
        if (pipe.fd.valid()) {
            entries[count++] = {pipe.fd.get(), POLLIN, 0};
        }
    }
    for (;;) {
        int timeout = -1;
        if (deadline >= 0) {
            double remaining = deadline - monotonicMilliseconds();
            if (remaining <= 0) {
                return false;
            }
            // Rounded up so the poll does not return just short of the deadline and spin.
            timeout = static_cast<int>(std::min(std::ceil(remaining), 2147483647.0));
        }
        int ready = poll(entries, count, timeout);
        if (ready > 0) {
            return true;
        }
        // An interrupted poll is retried with the time that is left.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Reads what the pipe holds, never past the limit of an unfinished line.
void ProcessStreams::fill(Pipe& pipe, bool lines) {
    if (!pipe.fd.valid()) {
        return;
    }
    // For lines the buffer is filled only up to limit bytes; otherwise one read takes at most
    // min(kChunk, limit).
    size_t room = lines ? mLimit - std::min(pipe.buffer.size(), mLimit) : std::min(kChunk, mLimit);
    if (room == 0) {
        return;
    }
    size_t start = pipe.buffer.size();
    pipe.buffer.resize(start + std::min(room, kChunk));
    ssize_t n;
    while ((n = ::read(pipe.fd.get(), &pipe.buffer[start], pipe.buffer.size() - start)) < 0 &&
           errno == EINTR) {
    }
    pipe.buffer.resize(start + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    // End of file or a hard error closes the pipe; what is buffered is still given out by take.
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
        pipe.fd.reset();
    }
}

}  // namespace vuk::proc
