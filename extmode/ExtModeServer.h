#pragma once

#include <functional>
#include <memory>

class ExtModeMessage;

// An external-mode server as the C interface drives it.
class ExtModeServer {
public:
    // Called with the request and an empty reply; a reply it sets is sent to TALVO.
    using Handler = std::function<void(std::shared_ptr<ExtModeMessage>&, std::shared_ptr<ExtModeMessage>&)>;

    virtual ~ExtModeServer() = default;
    virtual bool start(unsigned int port, Handler handler) = 0;
    virtual void stop() = 0;
    virtual void requestSend() = 0;
    virtual bool send(std::shared_ptr<ExtModeMessage>& message) = 0;
};
