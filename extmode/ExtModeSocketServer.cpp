/*
 * Forwards each server call to the private implementation, which keeps the mutexes and the
 * listener out of this header.
 */
#include "ExtModeSocketServer.h"

#include "ExtModeSocketServer_p.h"

ExtModeSocketServer::ExtModeSocketServer() : mImpl(std::make_unique<ExtModeSocketServer_p>()) {}

// Defaulted here, where ExtModeSocketServer_p is complete, as the unique_ptr's deleter requires.
ExtModeSocketServer::~ExtModeSocketServer() = default;

bool ExtModeSocketServer::start(unsigned int port, Handler handler) {
    return mImpl->start(port, std::move(handler));
}

void ExtModeSocketServer::stop() { mImpl->stop(); }

void ExtModeSocketServer::requestSend() { mImpl->requestSend(); }

bool ExtModeSocketServer::send(std::shared_ptr<ExtModeMessage>& message) { return mImpl->send(message); }

VUK_EXPORT thread_local std::string ExtModeSocketServerThreadName;
