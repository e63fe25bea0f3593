#include "CallbackAsyncSocket.h"

CallbackAsyncSocket::CallbackAsyncSocket(int connectTimeoutMs, AsyncSocketImpl::ReadCallback callback)
    : AsyncSocket(connectTimeoutMs, callback) {}

// Waits for a callback in progress, so its target may go away right after.
CallbackAsyncSocket::~CallbackAsyncSocket() { clearCallback(); }

void CallbackAsyncSocket::setCallback(AsyncSocketImpl::ReadCallback callback) { setReadCallback(callback); }

void CallbackAsyncSocket::clearCallback() { clearReadCallback(); }
