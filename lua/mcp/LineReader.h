#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vuk::mcp {

// Splits what arrives on a descriptor into lines, keeping at most a bounded
// line in memory: a longer one is reported once and skipped up to its line
// feed. A descriptor in non-blocking mode is waited on, not taken for ended.
class LineReader {
public:
    enum class Event { Line, TooLong, Unterminated, End };

    // wakeFd turning readable ends the reading early (as End).
    LineReader(int fd, int wakeFd, size_t maxLength);

    // The next complete, non-empty line (without "\r\n" or "\n"), an
    // over-long line, or the end of input; Unterminated when the input ended
    // inside a line, before End.
    Event next(std::string& line);

private:
    bool fill();
    bool append(const char* data, size_t size);

    int mFd;
    int mWakeFd;
    size_t mMaxLength;
    std::vector<char> mChunk;
    size_t mPosition = 0;
    size_t mFilled = 0;
    std::string mPending;
    bool mSkipping = false;
    bool mEnded = false;
};

}  // namespace vuk::mcp
