/*
 * Plays the client side of the GDB remote protocol on a loopback TCP connection, byte for byte.
 * Frames are built without escaping and written as given, and nothing received is checked.
 * Incoming bytes collect in mBuffered through readSome, which runs the private io_context for at
 * most mTimeout per chunk. read and readFrame cut their results from the front of mBuffered, so
 * bytes past a frame wait for the next call.
 */
#include "vuk/testing/gdbclient/RawGdbClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

RawGdbClient::RawGdbClient(unsigned short port) : mSocket(mIo) {
    mSocket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    mSocket.set_option(boost::asio::ip::tcp::no_delay(true));
}

// The checksum is the byte sum modulo 256, e.g. "OK" is 0x4f + 0x4b = 0x9a, giving "$OK#9a".
std::string RawGdbClient::frame(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) {
        sum += c;
    }
    char trailer[4];
    std::snprintf(trailer, sizeof trailer, "#%02x", sum & 0xFF);
    return "$" + payload + trailer;
}

void RawGdbClient::write(const std::string& bytes) {
    boost::asio::write(mSocket, boost::asio::buffer(bytes));
}

void RawGdbClient::writePacket(const std::string& payload) { write(frame(payload)); }

// Returns false when a chunk does not arrive within mTimeout, or when the peer has closed before
// wanted bytes are buffered.
bool RawGdbClient::readSome(std::string& into, std::size_t wanted) {
    while (into.size() < wanted && !mClosed) {
        char chunk[512];
        bool done = false;
        mSocket.async_read_some(boost::asio::buffer(chunk),
                                [&](const boost::system::error_code& error, std::size_t n) {
                                    done = true;
                                    if (error) {
                                        // The timeout path's cancel gives operation_aborted and
                                        // leaves the connection open; any other error, end of
                                        // stream included, marks it closed.
                                        mClosed = error != boost::asio::error::operation_aborted;
                                    } else {
                                        into.append(chunk, n);
                                    }
                                });
        mIo.restart();
        mIo.run_for(mTimeout);
        if (!done) {
            // The cancelled read must still run its handler before chunk and done go out of scope,
            // so the context is run to completion.
            mSocket.cancel();
            mIo.restart();
            mIo.run();
            return false;
        }
    }
    return into.size() >= wanted;
}

// Returns fewer than count bytes if the wait times out or the connection closes.
std::string RawGdbClient::read(std::size_t count) {
    readSome(mBuffered, count);
    std::string taken = mBuffered.substr(0, count);
    mBuffered.erase(0, taken.size());
    return taken;
}

std::string RawGdbClient::readFrame() {
    std::size_t hash;
    // A frame ends two bytes after the first "#" in the buffer; on timeout or close, whatever is
    // buffered is returned instead.
    while ((hash = mBuffered.find('#')) == std::string::npos || mBuffered.size() < hash + 3) {
        if (!readSome(mBuffered, mBuffered.size() + 1)) {
            return read(mBuffered.size());
        }
    }
    return read(hash + 3);
}

bool RawGdbClient::waitForClose() {
    while (!mClosed) {
        if (!readSome(mBuffered, mBuffered.size() + 1) && !mClosed) {
            return false;
        }
    }
    return true;
}
