/*
 * Reads a descriptor in 8192-byte chunks and hands out one line per call, keeping the unread rest
 * of a chunk between calls in mPosition and mFilled. next drives the loop. It refills through
 * fill, which waits with poll on both descriptors. It grows mPending through append, which drops a
 * line that passes the bound and sets mSkipping so the rest up to its line feed is discarded.
 */
#include "LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vuk::mcp {
namespace {

constexpr size_t kChunkSize = 8192;

}  // namespace

LineReader::LineReader(int fd, int wakeFd, size_t maxLength)
    : mFd(fd), mWakeFd(wakeFd), mMaxLength(maxLength), mChunk(kChunkSize) {}

LineReader::Event LineReader::next(std::string& line) {
    for (;;) {
        if (mPosition == mFilled) {
            if (!mEnded && fill()) {
                continue;
            }
            mEnded = true;
            // Input that ends while an over-long line is being skipped was already reported as
            // TooLong, so it is not reported again.
            bool unterminated = !mSkipping && !mPending.empty();
            mPending.clear();
            mSkipping = false;
            return unterminated ? Event::Unterminated : Event::End;
        }
        const char* begin = mChunk.data() + mPosition;
        size_t available = mFilled - mPosition;
        const char* feed = static_cast<const char*>(std::memchr(begin, '\n', available));
        size_t taken = feed ? static_cast<size_t>(feed - begin) : available;
        mPosition += feed ? taken + 1 : taken;
        // This is the flag as it stood before this piece: if the line was already being skipped,
        // its line feed only closes the skip and yields no line.
        bool skipped = mSkipping;
        bool fits = append(begin, taken);
        if (feed) {
            mSkipping = false;
        }
        if (!fits) {
            return Event::TooLong;
        }
        if (!feed || skipped) {
            continue;
        }
        if (!mPending.empty() && mPending.back() == '\r') {
            mPending.pop_back();
        }
        // Blank lines, including a lone "\r", are passed over instead of being returned.
        if (mPending.empty()) {
            continue;
        }
        line.swap(mPending);
        mPending.clear();
        return Event::Line;
    }
}

// Adds to the line being gathered; false the moment it outgrows the bound.
bool LineReader::append(const char* data, size_t size) {
    if (mSkipping) {
        return true;
    }
    if (mPending.size() + size > mMaxLength) {
        mPending.clear();
        mPending.shrink_to_fit();
        mSkipping = true;
        return false;
    }
    mPending.append(data, size);
    return true;
}

bool LineReader::fill() {
    for (;;) {
        pollfd fds[2] = {{mFd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // The wake descriptor is checked before reading, so a stop wins even when input is ready
        // at the same time.
        if (fds[1].revents) {
            return false;
        }
        ssize_t count = read(mFd, mChunk.data(), mChunk.size());
        if (count > 0) {
            mPosition = 0;
            mFilled = static_cast<size_t>(count);
            return true;
        }
        if (count == 0) {
            return false;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
}

}  // namespace vuk::mcp
