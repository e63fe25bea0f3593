#pragma once

#include "ExtModeServer.h"

// Stands behind every invalid handle and refuses everything.
class NullExtModeServer : public ExtModeServer {
public:
    bool start(unsigned int port, Handler handler) override;
    void stop() override;
    void requestSend() override;
    bool send(std::shared_ptr<ExtModeMessage>& message) override;
};
