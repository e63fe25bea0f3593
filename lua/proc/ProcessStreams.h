#pragma once

#include <cstddef>
#include <string>

#include "vuk/lua/core/Descriptor.h"

namespace vuk::proc {

// The read ends of a spawned child's output pipes. Nothing is read ahead of
// the caller: what the child writes waits in the pipe, so a child that writes
// faster than the script reads is held up, and at most limit bytes of an
// unfinished line are buffered per stream.
class ProcessStreams {
public:
    enum class Stream { Out, Err };
    enum class Read { Data, End, TimedOut };

    // Either pipe may be invalid (the stream goes elsewhere); limit is at least 1.
    ProcessStreams(Descriptor out, Descriptor err, size_t limit);
    ProcessStreams(const ProcessStreams&) = delete;
    ProcessStreams& operator=(const ProcessStreams&) = delete;

    // The next chunk (lines: the next line without its end, or a piece of
    // limit bytes of a longer one), waiting up to timeoutMs milliseconds
    // (negative: no limit). End once every pipe has ended and nothing is left.
    Read read(double timeoutMs, bool lines, std::string& text, Stream& from);
    void close();

private:
    struct Pipe {
        Descriptor fd;
        std::string buffer;
        Stream stream;
    };

    bool take(Pipe& pipe, bool lines, std::string& text);
    bool wait(double deadline);
    void fill(Pipe& pipe, bool lines);

    Pipe mPipes[2];
    size_t mLimit;
};

}  // namespace vuk::proc
