#pragma once

namespace vuk::json {

// The message of a failed conversion, kept in a fixed buffer so that it
// survives until the caller raises or returns it.
class Error {
public:
    // Formats the message; returns false so that a failing step can end with
    // `return error.set(...)`.
    bool set(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool empty() const { return mMessage[0] == '\0'; }
    const char* text() const { return mMessage; }

private:
    char mMessage[256] = {};
};

}  // namespace vuk::json
