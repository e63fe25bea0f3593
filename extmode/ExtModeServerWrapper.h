#pragma once

#include <atomic>
#include <memory>

#include "ExtModeServer.h"

// Joins one server to the host's callback: requests reach the host as JSON text.
class ExtModeServerWrapper {
public:
    using Callback = void (*)(const char*);

    explicit ExtModeServerWrapper(std::shared_ptr<ExtModeServer> server);

    bool start(unsigned int port, Callback callback);
    void stop();
    bool send(const char* json);
    bool send(std::shared_ptr<ExtModeMessage> message);
    void requestHandler(std::shared_ptr<ExtModeMessage>& request, std::shared_ptr<ExtModeMessage>& reply);

    // Whether the calling thread is inside this wrapper's callback, or any
    // wrapper's: giving the server back from there would destroy it on its own thread.
    bool inCallback() const;
    static bool inAnyCallback();

private:
    // Stored by the host thread while a running server's thread may read it.
    std::atomic<Callback> mCallback{nullptr};
    // Last, so that it goes first: its thread calls back into this wrapper until it stops.
    std::shared_ptr<ExtModeServer> mServer;
};
