/*
 * Every call fails or does nothing, so a lookup of an invalid handle can be used like any other.
 */
#include "NullExtModeServer.h"

bool NullExtModeServer::start(unsigned int /*port*/, Handler /*handler*/) { return false; }

void NullExtModeServer::stop() {}

void NullExtModeServer::requestSend() {}

bool NullExtModeServer::send(std::shared_ptr<ExtModeMessage>& /*message*/) { return false; }
