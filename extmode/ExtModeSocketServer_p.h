#pragma once

#include <memory>
#include <mutex>

#include "ExtModeSendQueue.h"
#include "ExtModeServer.h"

class ExtModeListener;
class ExtModeMessage;

class ExtModeSocketServer_p {
public:
    using Handler = ExtModeServer::Handler;
    using MessagePtr = std::shared_ptr<ExtModeMessage>;

    ExtModeSocketServer_p();
    ~ExtModeSocketServer_p();
    ExtModeSocketServer_p(const ExtModeSocketServer_p&) = delete;
    ExtModeSocketServer_p& operator=(const ExtModeSocketServer_p&) = delete;

    bool start(unsigned int port, Handler handler);
    void stop();
    void requestSend();
    bool send(MessagePtr& message);

private:
    bool onIoThread() const;
    // With mControlMutex held.
    void stopListener();

    ExtModeSendQueue mSendQueue;
    // Start and stop one at a time.
    std::mutex mControlMutex;
    // Guards the pointer itself: senders reach the running listener through it.
    mutable std::mutex mListenerMutex;
    std::unique_ptr<ExtModeListener> mListener;
};
