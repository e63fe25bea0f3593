#pragma once

// A loopback port where nothing listens, for as long as this object lives: the
// socket is bound but never listens, so a connection is refused and no other
// test's server can take the port meanwhile (a port freed by a stopped server
// can be, when tests run in parallel).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    unsigned short port() const { return mPort; }

private:
    int mSocket;
    unsigned short mPort;
};
