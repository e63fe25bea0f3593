/*
 * Queues each text that the library passes to the process-wide recorder's callback, under one
 * mutex, so tests on other threads can take the texts in order or wait for them. An optional
 * action runs after each text is queued.
 */
#include "XmsRecorder.h"

#include "vuk/extmode/vuk_extmode_server.h"
#include "vuk/testing/common/Loopback.h"

XmsRecorder& XmsRecorder::instance() {
    static XmsRecorder recorder;
    return recorder;
}

void XmsRecorder::callback(const char* json) {
    XmsRecorder& self = instance();
    std::function<void(const std::string&)> action;
    {
        std::lock_guard<std::mutex> lock(self.mMutex);
        self.mTexts.emplace_back(json);
        // The action is copied under the lock and run after the lock is released. So an action may
        // call onCall or reset, which also lock, and next already sees the text while the action
        // blocks.
        action = self.mAction;
    }
    self.mChanged.notify_all();
    if (action) {
        action(json);
    }
}

void XmsRecorder::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mTexts.clear();
    mAction = nullptr;
}

void XmsRecorder::onCall(std::function<void(const std::string&)> action) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAction = std::move(action);
}

std::string XmsRecorder::next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, timeout, [this] { return !mTexts.empty(); })) {
        // Returns an empty string on time-out; no expected text is empty.
        return {};
    }
    std::string text = std::move(mTexts.front());
    mTexts.pop_front();
    return text;
}

bool XmsRecorder::nothingWithin(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mMutex);
    return !mChanged.wait_for(lock, time, [this] { return !mTexts.empty(); });
}

std::size_t XmsRecorder::pending() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTexts.size();
}

unsigned short startOnFreePort(int handle) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A port of 0 means no free port was found, and it is not tried.
        const unsigned short port = Loopback::freePort();
        if (port != 0 && XMS_start(handle, port, &XmsRecorder::callback) == 0) {
            return port;
        }
    }
    return 0;
}
