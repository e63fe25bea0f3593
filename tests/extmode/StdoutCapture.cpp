/*
 * Swaps the standard output descriptor for a pipe's write end, and runs a reader thread that
 * appends each chunk read to a guarded string and wakes any waiters. Restoring the descriptor in
 * the destructor ends that thread.
 */
#include "StdoutCapture.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

StdoutCapture::StdoutCapture() {
    int fds[2];
    if (::pipe(fds) != 0) {
        // With no pipe, nothing is redirected and mSavedStdout stays -1, so the destructor returns
        // at once and waitFor can only time out.
        return;
    }
    // Flushing first sends output buffered before the swap to the real standard output.
    std::cout.flush();
    std::fflush(stdout);
    mSavedStdout = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    mReadEnd = fds[0];
    mReader = std::thread([this] { drain(); });
}

StdoutCapture::~StdoutCapture() {
    if (mSavedStdout < 0) {
        return;
    }
    std::cout.flush();
    std::fflush(stdout);
    // Putting the real output back closes the pipe's last write end.
    ::dup2(mSavedStdout, STDOUT_FILENO);
    ::close(mSavedStdout);
    mReader.join();
    ::close(mReadEnd);
}

void StdoutCapture::drain() {
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(mReadEnd, chunk, sizeof(chunk))) > 0) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mText.append(chunk, static_cast<std::size_t>(n));
        }
        mChanged.notify_all();
    }
}

bool StdoutCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate searches all text captured so far, so a line printed before the call is still
    // found.
    return mChanged.wait_for(lock, timeout, [&] { return mText.find(text) != std::string::npos; });
}

std::string StdoutCapture::text() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mText;
}
