#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

// Stands in for a host's callback: keeps every text the library delivers so a
// test can wait for it, and optionally answers from inside the callback.
class XmsRecorder {
public:
    static XmsRecorder& instance();
    // The function pointer given to XMS_start.
    static void callback(const char* json);

    void reset();
    // Runs inside every callback call, on the server's thread.
    void onCall(std::function<void(const std::string&)> action);
    // The oldest text not yet taken; empty string on time-out.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool nothingWithin(std::chrono::milliseconds time);
    std::size_t pending();

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::string> mTexts;
    std::function<void(const std::string&)> mAction;
};

// Starts the handle's server with the recorder's callback on a port that is
// free; another program may take a port between the check and the start,
// hence a few attempts. 0 if none succeeded.
unsigned short startOnFreePort(int handle);
