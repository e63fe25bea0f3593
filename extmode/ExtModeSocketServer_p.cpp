#include "ExtModeSocketServer_p.h"

#include <exception>
#include <string>

#include "ExtModeListener.h"
#include "ExtModeReport.h"

ExtModeSocketServer_p::ExtModeSocketServer_p() = default;

// An owner that forgot to stop must not leave a thread running on freed memory.
ExtModeSocketServer_p::~ExtModeSocketServer_p() {
    std::lock_guard<std::mutex> control(mControlMutex);
    stopListener();
}

bool ExtModeSocketServer_p::start(unsigned int port, Handler handler) {
    if (onIoThread()) {
        return false;
    }
    std::lock_guard<std::mutex> control(mControlMutex);
    // Stopped before the new handler is in place: the I/O thread may be calling the old one.
    stopListener();
    mSendQueue.clear();
    try {
        auto listener = std::make_unique<ExtModeListener>(port, std::move(handler), mSendQueue);
        ExtModeListener& started = *listener;
        {
            // In place before the thread starts, so that the thread knows itself at once.
            std::lock_guard<std::mutex> lock(mListenerMutex);
            mListener = std::move(listener);
        }
        started.run();
        return true;
    } catch (const std::exception& e) {
        ExtModeReport::line(std::string("Exception occurred: ") + e.what());
        std::unique_ptr<ExtModeListener> failed;
        std::lock_guard<std::mutex> lock(mListenerMutex);
        failed.swap(mListener);
        return false;
    }
}

void ExtModeSocketServer_p::stop() {
    if (onIoThread()) {
        ExtModeReport::line("Cannot stop ExtModeSocketServer from its service thread.");
        return;
    }
    std::lock_guard<std::mutex> control(mControlMutex);
    stopListener();
}

void ExtModeSocketServer_p::stopListener() {
    ExtModeListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(mListenerMutex);
        listener = mListener.get();
    }
    if (!listener) {
        return;
    }
    // Kept in place while its thread ends, so that a callback calling stop meanwhile is refused.
    listener->stop();
    std::unique_ptr<ExtModeListener> stopped;
    std::lock_guard<std::mutex> lock(mListenerMutex);
    stopped.swap(mListener);
}

bool ExtModeSocketServer_p::send(MessagePtr& message) {
    if (!mSendQueue.push(message)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mListenerMutex);
    if (mListener) {
        mListener->wake();
    }
    return true;
}

void ExtModeSocketServer_p::requestSend() {
    std::lock_guard<std::mutex> lock(mListenerMutex);
    if (mListener) {
        mListener->requestSend();
    }
}

bool ExtModeSocketServer_p::onIoThread() const {
    std::lock_guard<std::mutex> lock(mListenerMutex);
    return mListener && mListener->isIoThread();
}
