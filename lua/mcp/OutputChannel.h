#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "JsonText.h"

namespace vuk::mcp {

// The server's side of the client's standard input: whole JSON-RPC lines of
// valid UTF-8, one at a time from either thread. A client that does not read
// holds the writer back for as long as it pauses (its pipe is the bound); a
// client that closed its end (EPIPE), or a stop, ends the output for good,
// since a half-written line would corrupt everything after it.
class OutputChannel {
public:
    OutputChannel() = default;
    OutputChannel(const OutputChannel&) = delete;
    OutputChannel& operator=(const OutputChannel&) = delete;

    // wakeFd turning readable stops a write that waits for room.
    void attach(int fd, int wakeFd);

    // id, result and params are JSON texts; params may be null (left out).
    bool sendResult(const std::string& id, const char* result, size_t length);
    bool sendError(const std::string& id, int code, const char* message, size_t length);
    bool sendError(const std::string& id, int code, const std::string& message);
    bool sendNotification(const std::string& method, const std::string* params);
    bool sendRequest(const std::string& id, const std::string& method, const std::string* params);
    bool broken() const;

private:
    bool sendCall(const std::string* id, const std::string& method, const std::string* params);
    bool finish(JsonWriter& writer, json::StringBuffer& buffer);
    bool writeLine(const char* data, size_t size);
    bool writeAll(const char* data, size_t size);
    bool fail(const char* why);

    int mFd = -1;
    int mWakeFd = -1;
    mutable std::mutex mMutex;
    bool mBroken = false;
};

}  // namespace vuk::mcp
