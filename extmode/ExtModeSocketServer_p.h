#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "ExtModeRequestFramer.h"
#include "ExtModeServer.h"
#include "vuk/common/BlockingBufferWithTimeout.h"

class ExtModeMessage;

class ExtModeSocketServer_p {
public:
    using Handler = ExtModeServer::Handler;
    using MessagePtr = std::shared_ptr<ExtModeMessage>;
    static constexpr std::size_t kSendCapacity = 1024;

    ExtModeSocketServer_p();
    ~ExtModeSocketServer_p();

    bool start(unsigned int port, Handler handler);
    void stop();
    void requestSend();
    bool send(MessagePtr& message);

private:
    void listen(unsigned int port);
    void startThread();
    void closeSockets();
    void discardSendBuffer();
    bool reserveSendSlot();
    bool onIoThread() const;
    void nameThread();

    void doAccept();
    void acceptEnd(const boost::system::error_code& error);
    void retryAccept(const boost::system::error_code& error);
    void startRead();
    void readEnd(const boost::system::error_code& error, std::size_t count);
    void frameRequests();
    void endConnection();
    MessagePtr callHandler(MessagePtr request);
    void doWrite();
    void enqueue(MessagePtr message);
    void enqueueReply(MessagePtr reply);
    void startWrite();
    void writeEndForConnection(const boost::system::error_code& error, std::uint32_t number);
    void writeEnd(const boost::system::error_code& error);
    void clearWriteQueue();
    void doPoll();
    void doClose();

    std::array<char, 512> mReadBuffer{};
    std::vector<char> mWriteBuffer;
    ExtModeRequestFramer mFramer;
    Handler mHandler;
    boost::asio::io_context mIoService;
    boost::asio::ip::tcp::acceptor mAcceptor;
    boost::asio::ip::tcp::socket mSocket;
    boost::asio::steady_timer mAcceptRetryTimer;
    std::thread mIoThread;
    // Set by the I/O thread itself, so that it can recognise itself without
    // reading the thread object the host thread writes.
    std::atomic<std::thread::id> mIoThreadId{};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mConnected{false};
    BlockingBufferWithTimeout<MessagePtr, kSendCapacity> mSendBuffer;
    std::deque<MessagePtr> mWriteQueue;
    std::uint32_t mConnectionNumber = 0;
    // Messages in the send buffer and the write queue together; bounds what a
    // host can queue while TALVO is not reading.
    std::atomic<std::size_t> mWaiting{0};
    // Tasks posted for one run of the I/O thread carry its number, so a task
    // left over from an earlier run never acts on a later one.
    std::atomic<unsigned int> mRun{0};
    bool mAcceptFailing = false;
};
