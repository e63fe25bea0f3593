#pragma once

#include <boost/array.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <deque>
#include <vector>

// One TCP connection of an AsyncSocket, from connect or accept until it is
// lost or stopped. Its handlers hold it through shared_from_this(), so a
// completion that arrives after the endpoint moved on finds its own, stopped,
// session and does nothing. Everything but write() and receiveHere() runs on
// the I/O thread; write() sends on its caller's thread while the socket has room.
class AsyncSocketSession : public boost::enable_shared_from_this<AsyncSocketSession> {
public:
    typedef boost::chrono::steady_clock::time_point Deadline;
    // Offered received bytes, returns how many it took; taking fewer pauses
    // reading until resume(). Called with a length of 0 by the endpoint only.
    typedef boost::function<std::size_t(const char* data, std::size_t length)> DataHandler;
    // Called once, on the I/O thread, when the connection is lost.
    typedef boost::function<void()> LossHandler;

    AsyncSocketSession(boost::asio::io_context& ioContext, DataHandler onData, LossHandler onLoss);
    AsyncSocketSession(const AsyncSocketSession&) = delete;
    AsyncSocketSession& operator=(const AsyncSocketSession&) = delete;

    boost::asio::ip::tcp::socket& socket() { return mSocket; }

    // Starts reading once the socket is connected.
    void start();
    // Closes the socket; the session's pending handlers end without effect.
    void stop();
    // Queues the bytes for this connection; false once it cannot send any
    // more, or while a peer that does not read leaves too much queued.
    bool write(const std::vector<char>& data);
    // Hands over what the receiver could not take before, then reads on.
    void resume();
    // On a reader's thread: hands what the socket holds to the receiver, or
    // waits until the socket has more, the deadline or a short slice has
    // passed. False when this thread cannot read (connection ended or
    // stopped, receiver full): the I/O thread delivers then.
    // Does not wait once enough() says the receiver has what it waits for.
    bool receiveHere(Deadline deadline, const boost::function<bool()>& enough);

private:
    typedef boost::shared_ptr<AsyncSocketSession> Self;
    enum class Pull { Delivered, Nothing, Paused, Lost };

    void keepWatching();
    void onReadable(const boost::system::error_code& error);
    void onRewatch(const boost::system::error_code& error);
    Pull pull();
    bool deliverPending();
    typedef std::deque<std::vector<char>> WriteQueue;

    // Sends queued bytes while the socket takes them; true once none are left.
    bool sendQueued();
    void watchWritable();
    void awaitWritable();
    void onWritable(const boost::system::error_code& error);
    void closeSocket();
    void lost();

    // Closed only under the write lock, since writers send on their own threads.
    boost::asio::ip::tcp::socket mSocket;
    const DataHandler mOnData;
    const LossHandler mOnLoss;
    bool mStopped = false;

    // Taken by whichever thread reads the socket (the I/O thread, or a reader
    // in receiveHere), from the read until the bytes are handed over, so they
    // reach the receiver in the order they came.
    boost::mutex mReadMutex;
    // Large enough that a burst from the peer reaches the receiver in one piece.
    boost::array<char, 64 * 1024> mReadBuffer;
    std::size_t mPendingOffset = 0;
    std::size_t mPendingLength = 0;
    bool mReadPaused = false;
    // The I/O thread waits for the socket to become readable.
    bool mWatching = false;
    // A reader's thread reads meanwhile; the I/O thread leaves the bytes to it.
    bool mReaderHere = false;
    // A reader came since the I/O thread last looked; it looks again after a pause.
    bool mReaderCame = false;
    bool mRewatchPending = false;
    boost::asio::basic_waitable_timer<boost::chrono::steady_clock> mRewatchTimer;
    // The peer closed or the connection failed; the I/O thread reports it.
    bool mEnded = false;
    // Set with the socket's closing, so no reader touches its descriptor after.
    bool mReadClosed = false;

    boost::mutex mWriteMutex;
    // Cleared when the session stops or a write fails.
    bool mWritable = true;
    // Bytes the socket had no room for, oldest first; each send's bytes stay
    // one piece, so appending never moves what is queued.
    WriteQueue mWriteQueue;
    // Of the first piece, what has gone already.
    std::size_t mFrontSent = 0;
    std::size_t mHeldBytes = 0;
    // The I/O thread waits for room in the socket.
    bool mWriteWatched = false;
    // The socket refused bytes for good; the I/O thread closes it.
    bool mSendFailed = false;
};
