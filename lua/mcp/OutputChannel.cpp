#include "OutputChannel.h"

#include <limits.h>
#include <poll.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "vuk/lua/log/Log.h"

namespace vuk::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWriteDeadline(30);

void startMessage(JsonWriter& writer) {
    writer.StartObject();
    writer.Key("jsonrpc");
    writer.String("2.0");
}

void writeRaw(JsonWriter& writer, const char* key, const std::string& json) {
    writer.Key(key);
    writer.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

bool waitWritable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLOUT, 0};
        int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the write reports it
    }
}

}  // namespace

void OutputChannel::attach(int fd) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFd = fd;
    mBroken = false;
}

bool OutputChannel::sendResult(const std::string& id, const char* result, size_t length) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    startMessage(writer);
    writeRaw(writer, "id", id);
    writer.Key("result");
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
    if (id) writeRaw(writer, "id", *id);
    writer.Key("method");
    writer.String(method.data(), static_cast<rapidjson::SizeType>(method.size()));
    if (params) writeRaw(writer, "params", *params);
    return finish(writer, buffer);
}

bool OutputChannel::finish(JsonWriter& writer, json::StringBuffer& buffer) {
    writer.EndObject();
    buffer.Put('\n');
    return writeLine(buffer.GetString(), buffer.GetSize());
}

bool OutputChannel::broken() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBroken;
}

bool OutputChannel::writeLine(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBroken || mFd < 0) return false;
    return writeAll(data, size);
}

// Waits for room before each piece of at most PIPE_BUF bytes: such a write
// does not block on a pipe with room, so the deadline holds for blocking and
// non-blocking descriptors alike.
bool OutputChannel::writeAll(const char* data, size_t size) {
    Clock::time_point deadline = Clock::now() + kWriteDeadline;
    while (size > 0) {
        if (!waitWritable(mFd, deadline)) return fail("the client stopped reading its end of stdout");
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
    mBroken = true;
    vuk::log::write(vuk::log::Level::Warn, why);
    return false;
}

}  // namespace vuk::mcp
