#pragma once

#include <boost/chrono/system_clocks.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "AsyncSocketImpl.h"

// A TCP endpoint; see AsyncSocketImpl for the modes.
class AsyncSocket {
public:
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;
    virtual ~AsyncSocket() = 0;

    // False when no connection or listening socket could be set up.
    bool open(const std::string& host, unsigned int port);
    void close();
    bool write(const std::vector<char>& data);
    void resumeReading();
    bool receiveHere(boost::chrono::steady_clock::time_point deadline, const boost::function<bool()>& enough);

protected:
    // The callback is installed before the socket is opened, so no byte read
    // from the peer can arrive before someone takes it.
    AsyncSocket(int connectTimeoutMs, AsyncSocketImpl::ReadCallback callback);

    void setReadCallback(AsyncSocketImpl::ReadCallback callback);
    void clearReadCallback();

private:
    boost::shared_ptr<AsyncSocketImpl> mImpl;
};
