#pragma once

#include <memory>
#include <string>

#include "ExtModeServer.h"
#include "vuk/common/VukExport.h"

class ExtModeSocketServer_p;

// "ExtModeSocketServer IoService" on a server's I/O thread, empty elsewhere.
extern VUK_EXPORT thread_local std::string ExtModeSocketServerThreadName;

// The TCP server TALVO connects to; one connection at a time, all socket work
// and every handler call on one I/O thread owned by the server.
class ExtModeSocketServer : public ExtModeServer {
public:
    ExtModeSocketServer();
    ~ExtModeSocketServer() override;
    ExtModeSocketServer(const ExtModeSocketServer&) = delete;
    ExtModeSocketServer& operator=(const ExtModeSocketServer&) = delete;

    bool start(unsigned int port, Handler handler) override;
    void stop() override;
    void requestSend() override;
    bool send(std::shared_ptr<ExtModeMessage>& message) override;

private:
    std::unique_ptr<ExtModeSocketServer_p> mImpl;
};
