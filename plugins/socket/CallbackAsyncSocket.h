#pragma once

#include "AsyncSocket.h"

// An AsyncSocket that hands every received chunk to a callback.
class CallbackAsyncSocket : public AsyncSocket {
public:
    CallbackAsyncSocket(int connectTimeoutMs, AsyncSocketImpl::ReadCallback callback);
    ~CallbackAsyncSocket() override;

    void setCallback(AsyncSocketImpl::ReadCallback callback);
    void clearCallback();
};
