#pragma once

#include <boost/array.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <vector>

class AsyncSocketImpl;

// One TCP connection of an AsyncSocketImpl, from connect or accept until it is
// lost or stopped. Its handlers hold it through shared_from_this(), so a
// completion that arrives after the endpoint moved on finds its own, stopped,
// session and does nothing. Everything but write() runs on the I/O thread.
class AsyncSocketSession : public boost::enable_shared_from_this<AsyncSocketSession> {
public:
    AsyncSocketSession(boost::asio::io_context& ioContext, boost::weak_ptr<AsyncSocketImpl> owner);
    AsyncSocketSession(const AsyncSocketSession&) = delete;
    AsyncSocketSession& operator=(const AsyncSocketSession&) = delete;

    boost::asio::ip::tcp::socket& socket() { return mSocket; }

    // Starts reading once the socket is connected.
    void start();
    // Closes the socket; the session's pending handlers end without effect.
    void stop();
    // Queues the bytes for this connection; false once it cannot send any more.
    bool write(const std::vector<char>& data);
    // Hands over what the receiver could not take before, then reads on.
    void resume();

private:
    typedef boost::shared_ptr<AsyncSocketSession> Self;

    void startRead();
    void onRead(const boost::system::error_code& error, std::size_t length);
    void deliverPending();
    void startWrite();
    std::size_t sendNow(const std::vector<char>& data);
    void onWrite(const boost::system::error_code& error);
    void closeSocket();
    void lost();

    // Closed only under the write lock, since writers send on their own threads.
    boost::asio::ip::tcp::socket mSocket;
    boost::weak_ptr<AsyncSocketImpl> mOwner;
    bool mStopped = false;

    // Large enough that a burst from the peer reaches the receiver in one piece.
    boost::array<char, 64 * 1024> mReadBuffer;
    std::size_t mPendingOffset = 0;
    std::size_t mPendingLength = 0;
    bool mReadPaused = false;

    boost::mutex mWriteMutex;
    // Cleared when the session stops or a write fails.
    bool mWritable = true;
    // Set while the I/O thread has a write in flight or one promised; writers
    // then queue, so the bytes keep their order.
    bool mWriterBusy = false;
    std::vector<char> mWriteQueue;
};
