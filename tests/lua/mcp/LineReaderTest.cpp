/*
 * Tests LineReader, which reads newline-ended lines from a descriptor up to a length bound and
 * ends when the input closes or an eventfd is signalled. Pipe supplies the input, written from
 * another thread, and Wake supplies the eventfd. drain calls next until End and keeps each event
 * with its line's text. The cases pin how line endings, blank lines, overlong lines and an unended
 * last line are reported.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LineReader.h"

namespace {

using vuk::mcp::LineReader;
using Event = LineReader::Event;

// Owns both ends of a pipe. closeWrite sets the write end to -1 so the destructor does not close
// it twice, and closing it is what lets the reader see the end.
class Pipe {
public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        mRead = fds[0];
        mWrite = fds[1];
    }
    ~Pipe() {
        closeWrite();
        close(mRead);
    }
    int read() const { return mRead; }
    void write(const std::string& text) {
        // Loops over partial writes. The 100000-byte case can exceed the pipe's buffer, which is
        // also why the tests write from a thread of their own.
        for (size_t done = 0; done < text.size();) {
            ssize_t count = ::write(mWrite, text.data() + done, text.size() - done);
            ASSERT_GT(count, 0);
            done += static_cast<size_t>(count);
        }
    }
    void closeWrite() {
        if (mWrite >= 0) {
            close(mWrite);
        }
        mWrite = -1;
    }

private:
    int mRead;
    int mWrite;
};

class Wake {
public:
    Wake() : mFd(eventfd(0, EFD_CLOEXEC)) {}
    ~Wake() { close(mFd); }
    int fd() const { return mFd; }
    // An eventfd write takes exactly 8 bytes, which add to its counter and make it readable.
    void signal() { ASSERT_EQ(::write(mFd, &kOne, sizeof(kOne)), static_cast<ssize_t>(sizeof(kOne))); }

private:
    static constexpr uint64_t kOne = 1;
    int mFd;
};

// Everything the reader reports until the end, lines with their text.
std::vector<std::pair<Event, std::string>> drain(LineReader& reader) {
    std::vector<std::pair<Event, std::string>> events;
    std::string line;
    for (;;) {
        Event event = reader.next(line);
        // Only Line events carry text; the others are recorded with an empty string, so stale text
        // left in line never takes part in a comparison.
        events.emplace_back(event, event == Event::Line ? line : "");
        if (event == Event::End) {
            return events;
        }
    }
}

struct Case {
    const char* name;
    std::string input;
    size_t max;
    std::vector<std::pair<Event, std::string>> expected;
};

TEST(LineReaderTest, SplitsBoundsAndReportsWhatItSkips) {
    const std::string longLine(100000, 'x');
    // Blank lines, a lone \r\n included, are skipped and a trailing \r is dropped. Exactly 10
    // characters fits the bound; 11 gives TooLong, and the rest of that line is skipped up to its
    // newline. An unended tail gives Unterminated without its text.
    const Case cases[] = {
        {"lines",
         "a\nb\r\n\n\r\nc\n",
         10,
         {{Event::Line, "a"}, {Event::Line, "b"}, {Event::Line, "c"}, {Event::End, ""}}},
        {"unterminated", "a\nrest", 10, {{Event::Line, "a"}, {Event::Unterminated, ""}, {Event::End, ""}}},
        {"at the bound", "0123456789\n", 10, {{Event::Line, "0123456789"}, {Event::End, ""}}},
        {"over the bound",
         "0123456789A\nok\n",
         10,
         {{Event::TooLong, ""}, {Event::Line, "ok"}, {Event::End, ""}}},
        {"over, then more",
         longLine + "\nok\n",
         10,
         {{Event::TooLong, ""}, {Event::Line, "ok"}, {Event::End, ""}}},
        {"over, never ended", longLine, 10, {{Event::TooLong, ""}, {Event::End, ""}}},
        {"cr kept inside", "a\rb\n", 10, {{Event::Line, "a\rb"}, {Event::End, ""}}},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        std::thread writer([&] {
            pipe.write(c.input);
            pipe.closeWrite();
        });
        Wake wake;
        LineReader reader(pipe.read(), wake.fd(), c.max);
        EXPECT_EQ(drain(reader), c.expected) << c.name;
        writer.join();
    }
}

TEST(LineReaderTest, WaitsOnANonBlockingDescriptor) {
    Pipe pipe;
    // With O_NONBLOCK set, the reader must wait for data instead of ending when nothing has
    // arrived yet.
    ASSERT_EQ(fcntl(pipe.read(), F_SETFL, O_NONBLOCK), 0);
    Wake wake;
    LineReader reader(pipe.read(), wake.fd(), 100);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.write("late\n");
        pipe.closeWrite();
    });
    std::vector<std::pair<Event, std::string>> expected{{Event::Line, "late"}, {Event::End, ""}};
    EXPECT_EQ(drain(reader), expected);
    writer.join();
}

TEST(LineReaderTest, AWakeUpEndsTheReading) {
    Pipe pipe;
    Wake wake;
    LineReader reader(pipe.read(), wake.fd(), 100);
    std::thread waker([&] { wake.signal(); });
    std::string line;
    // Nothing is ever written, so only the signal can end this call to next.
    EXPECT_EQ(reader.next(line), Event::End);
    waker.join();
}

}  // namespace
