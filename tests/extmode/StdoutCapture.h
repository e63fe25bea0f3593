#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Diverts standard output into a pipe while it lives, so a test can wait for
// a line that another thread prints.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string text();

private:
    void drain();

    int mSavedStdout = -1;
    int mReadEnd = -1;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::string mText;
    std::thread mReader;
};
