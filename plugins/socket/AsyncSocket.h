#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "AsyncSocketImpl.h"

// A TCP endpoint opened at construction; see AsyncSocketImpl for the modes.
class AsyncSocket : private boost::noncopyable {
public:
    virtual ~AsyncSocket() = 0;

    void open(const std::string& host, unsigned int port);
    void close();
    bool write(const std::vector<char>& data);
    void resumeReading();

protected:
    // The callback is installed before the socket starts, so no byte read
    // from the peer can arrive before someone takes it.
    AsyncSocket(const std::string& host, unsigned int port, int connectTimeoutMs,
                AsyncSocketImpl::ReadCallback callback);

    void setReadCallback(AsyncSocketImpl::ReadCallback callback);
    void clearReadCallback();

private:
    boost::shared_ptr<AsyncSocketImpl> mImpl;
};
