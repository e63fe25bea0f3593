/*
 * Formats JSON-RPC 2.0 messages with a rapidjson writer and writes each one as a line ending in a
 * line feed to the attached descriptor. Every send path splices id, result and params in as
 * ready-made JSON text and ends in finish. finish closes the object, adds the line feed, warns
 * about large lines and replaces invalid UTF-8 before calling writeLine. writeLine holds the mutex
 * for the whole write, so lines from the two threads never interleave. Once a write fails, mBroken
 * stays set until attach is called again.
 */
#include "OutputChannel.h"

#include <limits.h>
#include <poll.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "vuk/lua/json/Utf8.h"
#include "vuk/lua/log/Log.h"

namespace vuk::mcp {
namespace {

// Replies above this size are logged: clients commonly hold at most 10 MiB
// of one message.
constexpr size_t kLargeLine = 8 * 1024 * 1024;

void startMessage(JsonWriter& writer) {
    writer.StartObject();
    writer.Key("jsonrpc");
    writer.String("2.0");
}

void writeRaw(JsonWriter& writer, const char* key, const std::string& json) {
    writer.Key(key);
    // RawValue copies the text as it is, so the caller must supply valid JSON text.
    writer.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

enum class Room { Ready, Woken };

Room waitWritable(int fd, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        // With no wake descriptor only the output is polled, and fds[1].revents keeps the 0 it was
        // initialized with.
        int ready = poll(fds, wakeFd < 0 ? 1 : 2, -1);
        if (ready > 0 && fds[1].revents) {
            return Room::Woken;
        }
        // Any error other than an interruption also returns Ready, so the write that follows meets
        // the same fault and reports it.
        if (ready > 0 || errno != EINTR) {
            return Room::Ready;  // the write reports an error
        }
    }
}

}  // namespace

void OutputChannel::attach(int fd, int wakeFd) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFd = fd;
    mWakeFd = wakeFd;
    // Attaching clears a failure, so a new descriptor starts out writable.
    mBroken = false;
}

bool OutputChannel::sendResult(const std::string& id, const char* result, size_t length) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    startMessage(writer);
    writeRaw(writer, "id", id);
    writer.Key("result");
    // The result text is spliced in unchanged; the object type only serves the writer's own
    // bookkeeping.
    writer.RawValue(result, length, rapidjson::kObjectType);
    return finish(writer, buffer);
}

bool OutputChannel::sendError(const std::string& id, int code, const char* message, size_t length) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    startMessage(writer);
    writeRaw(writer, "id", id);
    writer.Key("error");
    writer.StartObject();
    writer.Key("code");
    writer.Int(code);
    writer.Key("message");
    // The length is passed, so the message may hold any bytes; invalid UTF-8 in it is replaced in
    // finish.
    writer.String(message, static_cast<rapidjson::SizeType>(length));
    writer.EndObject();
    return finish(writer, buffer);
}

bool OutputChannel::sendError(const std::string& id, int code, const std::string& message) {
    return sendError(id, code, message.data(), message.size());
}

bool OutputChannel::sendNotification(const std::string& method, const std::string* params) {
    return sendCall(nullptr, method, params);
}

bool OutputChannel::sendRequest(const std::string& id, const std::string& method, const std::string* params) {
    return sendCall(&id, method, params);
}

bool OutputChannel::sendCall(const std::string* id, const std::string& method, const std::string* params) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    startMessage(writer);
    if (id) {
        writeRaw(writer, "id", *id);
    }
    writer.Key("method");
    writer.String(method.data(), static_cast<rapidjson::SizeType>(method.size()));
    if (params) {
        writeRaw(writer, "params", *params);
    }
    return finish(writer, buffer);
}

bool OutputChannel::finish(JsonWriter& writer, json::StringBuffer& buffer) {
    writer.EndObject();
    buffer.Put('\n');
    if (buffer.GetSize() > kLargeLine) {
        vuk::log::write(vuk::log::Level::Warn, "sending a message of " + std::to_string(buffer.GetSize()) +
                                                   " bytes; clients may refuse messages over 10 MiB");
    }
    // Text that is not UTF-8 can only sit inside strings; it goes out as U+FFFD.
    if (vuk::json::isCleanUtf8(buffer.GetString(), buffer.GetSize(), false)) {
        return writeLine(buffer.GetString(), buffer.GetSize());
    }
    std::string clean = vuk::json::cleanUtf8(buffer.GetString(), buffer.GetSize());
    return writeLine(clean.data(), clean.size());
}

bool OutputChannel::broken() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBroken;
}

bool OutputChannel::writeLine(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    // With no descriptor, or after a failure, the line is dropped quietly; only the failure itself
    // was logged.
    if (mBroken || mFd < 0) {
        return false;
    }
    return writeAll(data, size);
}

// Waits for room before each piece of at most PIPE_BUF bytes, as long as the
// client pauses: such a write does not block on a pipe with room, so a stop
// can end the wait on blocking and non-blocking descriptors alike.
bool OutputChannel::writeAll(const char* data, size_t size) {
    while (size > 0) {
        if (waitWritable(mFd, mWakeFd) == Room::Woken) {
            return fail("the output stopped inside a message");
        }
        // A partial write advances data and loops: 10,000 bytes with a PIPE_BUF of 4096 go out as
        // 4096, 4096 and 1808.
        ssize_t count = ::write(mFd, data, std::min<size_t>(size, PIPE_BUF));
        if (count > 0) {
            data += count;
            size -= static_cast<size_t>(count);
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return fail("the client closed its end of stdout");
        }
    }
    return true;
}

bool OutputChannel::fail(const char* why) {
    // This runs under the lock taken in writeLine, so broken() never sees the flag half-set.
    mBroken = true;
    vuk::log::write(vuk::log::Level::Warn, why);
    return false;
}

}  // namespace vuk::mcp
