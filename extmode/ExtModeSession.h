#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <deque>
#include <memory>

#include "ExtModeRequestFramer.h"

class ExtModeListener;
class ExtModeMessage;
class ExtModeSendQueue;

// One connection from TALVO: frames its requests and writes the replies, one
// at a time, in the order they are given. Lives on the I/O thread only; every
// operation it starts holds it alive until the operation completes.
class ExtModeSession : public std::enable_shared_from_this<ExtModeSession> {
public:
    using MessagePtr = std::shared_ptr<ExtModeMessage>;

    ExtModeSession(boost::asio::ip::tcp::socket socket, ExtModeListener& listener, ExtModeSendQueue& queue);
    ~ExtModeSession();
    ExtModeSession(const ExtModeSession&) = delete;
    ExtModeSession& operator=(const ExtModeSession&) = delete;

    void start();
    // Takes a held message; dropped once the connection is closing.
    void write(MessagePtr message);
    // Cancels the pending read, which then ends the connection.
    void close();

private:
    void startRead();
    void readEnd(const boost::system::error_code& error, std::size_t count);
    // False when the connection cannot go on.
    bool frameRequests();
    void end();
    void startWrite();
    void writeEnd(const boost::system::error_code& error);
    void clearWriteQueue();

    boost::asio::ip::tcp::socket mSocket;
    ExtModeListener& mListener;
    ExtModeSendQueue& mQueue;
    std::array<char, 512> mReadBuffer{};
    ExtModeRequestFramer mFramer;
    // The front message is being written.
    std::deque<MessagePtr> mWriteQueue;
    bool mWritable = true;
};
