#include "XmsRecorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vuk/extmode/vuk_extmode_server.h"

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

unsigned short freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    unsigned short port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

unsigned short startOnFreePort(int handle) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const unsigned short port = freeLoopbackPort();
        if (port != 0 && XMS_start(handle, port, &XmsRecorder::callback) == 0) {
            return port;
        }
    }
    return 0;
}
