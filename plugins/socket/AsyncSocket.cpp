#include "AsyncSocket.h"

AsyncSocket::AsyncSocket(int connectTimeoutMs, AsyncSocketImpl::ReadCallback callback)
    : mImpl(new AsyncSocketImpl(connectTimeoutMs)) {
    mImpl->setReadCallback(callback);
}

AsyncSocket::~AsyncSocket() {
    try {
        close();
    } catch (...) {
    }
}

bool AsyncSocket::open(const std::string& host, unsigned int port) { return mImpl->open(host, port); }

void AsyncSocket::close() { mImpl->close(); }

bool AsyncSocket::write(const std::vector<char>& data) { return mImpl->write(data); }

void AsyncSocket::resumeReading() { mImpl->resumeReading(); }

bool AsyncSocket::receiveHere(boost::chrono::steady_clock::time_point deadline,
                              const boost::function<bool()>& enough) {
    return mImpl->receiveHere(deadline, enough);
}

void AsyncSocket::setReadCallback(AsyncSocketImpl::ReadCallback callback) {
    mImpl->setReadCallback(callback);
}

void AsyncSocket::clearReadCallback() { mImpl->clearReadCallback(); }
