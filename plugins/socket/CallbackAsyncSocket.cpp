#include "CallbackAsyncSocket.h"

CallbackAsyncSocket::CallbackAsyncSocket(const std::string& host, unsigned int port, int connectTimeoutMs,
                                         AsyncSocketImpl::ReadCallback callback)
    : AsyncSocket(host, port, connectTimeoutMs, callback) {}

// Waits for a callback in progress, so its target may go away right after.
CallbackAsyncSocket::~CallbackAsyncSocket() { clearCallback(); }

void CallbackAsyncSocket::setCallback(AsyncSocketImpl::ReadCallback callback) { setReadCallback(callback); }

void CallbackAsyncSocket::clearCallback() { clearReadCallback(); }
