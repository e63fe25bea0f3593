#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>

#include "ExtModeServer.h"

class ExtModeMessage;
class ExtModeSendQueue;
class ExtModeSession;

// One run of a server, from start to stop: the event loop and the I/O thread
// that runs it, the listening socket and the session of the connection being
// served. A new run starts from a fresh loop, so nothing left over from an
// earlier one can act on it. The handlers in the loop refer to the listener
// directly: it owns the loop, which destroys them unrun with it.
class ExtModeListener {
public:
    using Handler = ExtModeServer::Handler;
    using MessagePtr = std::shared_ptr<ExtModeMessage>;

    // Listens on the port at once; throws what opening the socket throws.
    ExtModeListener(unsigned int port, Handler handler, ExtModeSendQueue& queue);
    ~ExtModeListener();
    ExtModeListener(const ExtModeListener&) = delete;
    ExtModeListener& operator=(const ExtModeListener&) = delete;

    // Starts the I/O thread; throws if it cannot be created.
    void run();
    // Not on the I/O thread: closes everything and waits for the thread to end.
    void stop();
    // Any thread: has the I/O thread hand buffered messages to TALVO, at once
    // when called on it (a callback's reply is written while the next is made).
    void wake();
    // Any thread: has the I/O thread call the handler for a reply of its own.
    void requestSend();
    bool isIoThread() const;

    // For the session, on the I/O thread.
    bool running() const;
    MessagePtr handle(MessagePtr request);
    void sessionEnded();
    // Closes the listening socket: nothing more is accepted in this run.
    void stopAccepting();

private:
    void nameThread();
    void doAccept();
    void acceptEnd(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    void retryAccept(const boost::system::error_code& error);
    void postDrain();
    void drain();
    void deliver(MessagePtr message);
    void doPoll();
    void doClose();

    boost::asio::io_context mIoService;
    boost::asio::ip::tcp::acceptor mAcceptor;
    boost::asio::steady_timer mAcceptRetryTimer;
    std::shared_ptr<ExtModeSession> mSession;
    Handler mHandler;
    ExtModeSendQueue& mQueue;
    bool mRunning = true;
    bool mAcceptFailing = false;
    // Set as stop begins: from then on no sender gives the loop more work, so it runs out.
    std::atomic<bool> mClosing{false};
    std::thread mIoThread;
    // Set by the I/O thread itself, so that it recognises itself from the first task on.
    std::atomic<std::thread::id> mIoThreadId{};
};
