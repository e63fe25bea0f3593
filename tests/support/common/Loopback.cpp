/*
 * Finds a free loopback port by binding an acceptor to port 0 and releasing it on return. It
 * probes a port with a blocking connect, and only the connect's error code decides the answer.
 */
#include "vuk/testing/common/Loopback.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ip = boost::asio::ip;

unsigned short Loopback::freePort() {
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

bool Loopback::acceptsConnections(unsigned short port) {
    boost::asio::io_context io;
    ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(ip::tcp::endpoint(ip::address_v4::loopback(), port), error);
    return !error;
}
