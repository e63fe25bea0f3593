/*
 * Reserves a loopback TCP port by binding a socket to port 0 and keeping it bound, without
 * listening, until destruction. The kernel picks the port, which is read back with getsockname.
 * Any failure closes the socket and throws.
 */
#include "vuk/testing/common/ClosedPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

ClosedPort::ClosedPort() : mSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), mPort(0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (mSocket < 0 || ::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (mSocket >= 0) {
            ::close(mSocket);
        }
        throw std::runtime_error("cannot bind a loopback port");
    }
    // sin_port is in network byte order, so ntohs converts it to the host value.
    mPort = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { ::close(mSocket); }
