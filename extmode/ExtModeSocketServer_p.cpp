#include "ExtModeSocketServer_p.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <iostream>

#include "ExtModeMessage.h"
#include "ExtModeSocketServer.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

const char* const kThreadName = "ExtModeSocketServer IoService";
// The kernel keeps at most 15 characters of a thread name.
const std::size_t kOsThreadNameLength = 15;
const auto kAcceptRetryDelay = std::chrono::milliseconds(100);

void report(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

ExtModeSocketServer_p::ExtModeSocketServer_p()
    : mAcceptor(mIoService), mSocket(mIoService), mAcceptRetryTimer(mIoService) {}

ExtModeSocketServer_p::~ExtModeSocketServer_p() {
    // An owner that forgot to stop must not leave a thread running on freed memory.
    if (mIoThread.joinable() && !onIoThread()) {
        stop();
    }
}

bool ExtModeSocketServer_p::start(unsigned int port, Handler handler) {
    if (onIoThread()) {
        return false;
    }
    // Stopped before the handler is swapped: the I/O thread may be calling it.
    if (mRunning || mIoThread.joinable()) {
        stop();
    }
    mHandler = std::move(handler);
    discardSendBuffer();
    try {
        listen(port);
        const unsigned int run = ++mRun;
        asio::post(mIoService, [this, run] {
            if (run == mRun) {
                doAccept();
            }
        });
        mRunning = true;
        asio::post(mIoService, [this] { nameThread(); });
        startThread();
    } catch (const std::exception& e) {
        report(std::string("Exception occurred: ") + e.what());
        ++mRun;
        mRunning = false;
        closeSockets();
    }
    return mRunning;
}

void ExtModeSocketServer_p::listen(unsigned int port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port & 0xFFFFu));
    mAcceptor.open(endpoint.protocol());
    mAcceptor.set_option(tcp::acceptor::reuse_address(true));
    mAcceptor.bind(endpoint);
    mAcceptor.listen(4096);
}

void ExtModeSocketServer_p::startThread() {
    mIoThread = std::thread([this] {
        mIoThreadId = std::this_thread::get_id();
        mIoService.run();
    });
}

void ExtModeSocketServer_p::stop() {
    if (onIoThread()) {
        report("Cannot stop ExtModeSocketServer from its service thread.");
        return;
    }
    if (mIoThread.joinable()) {
        const unsigned int run = mRun;
        asio::post(mIoService, [this, run] {
            if (run == mRun) {
                doClose();
            }
        });
        mIoThread.join();
        mIoThreadId = std::thread::id();
        mIoService.restart();
    }
    // The thread is gone. A close it never ran (its loop had already ended, as
    // for a server gone deaf) is voided and its work done here.
    ++mRun;
    mRunning = false;
    mConnected = false;
    closeSockets();
}

void ExtModeSocketServer_p::closeSockets() {
    boost::system::error_code ignored;
    mAcceptRetryTimer.cancel();
    mSocket.close(ignored);
    mAcceptor.close(ignored);
}

void ExtModeSocketServer_p::discardSendBuffer() {
    MessagePtr message;
    while (mSendBuffer.pop(message, 0)) {
        --mWaiting;
    }
}

bool ExtModeSocketServer_p::reserveSendSlot() {
    std::size_t waiting = mWaiting.load();
    do {
        if (waiting >= kSendCapacity) {
            return false;
        }
    } while (!mWaiting.compare_exchange_weak(waiting, waiting + 1));
    return true;
}

bool ExtModeSocketServer_p::send(MessagePtr& message) {
    if (!reserveSendSlot()) {
        return false;
    }
    if (!mSendBuffer.push(message, 0)) {
        --mWaiting;
        return false;
    }
    asio::post(mIoService, [this] { doWrite(); });
    return true;
}

void ExtModeSocketServer_p::requestSend() {
    asio::post(mIoService, [this] { doPoll(); });
}

bool ExtModeSocketServer_p::onIoThread() const { return mIoThreadId.load() == std::this_thread::get_id(); }

void ExtModeSocketServer_p::nameThread() {
    ExtModeSocketServerThreadName = kThreadName;
    pthread_setname_np(pthread_self(), ExtModeSocketServerThreadName.substr(0, kOsThreadNameLength).c_str());
}

void ExtModeSocketServer_p::doAccept() {
    mAcceptor.async_accept(mSocket, [this](const boost::system::error_code& error) { acceptEnd(error); });
}

void ExtModeSocketServer_p::acceptEnd(const boost::system::error_code& error) {
    if (error) {
        retryAccept(error);
        return;
    }
    mAcceptFailing = false;
    if (!mRunning) {
        // Accepted just as the server was closed: nobody will read it.
        boost::system::error_code ignored;
        mSocket.close(ignored);
        return;
    }
    mConnected = true;
    ++mConnectionNumber;
    mFramer.reset();
    clearWriteQueue();
    startRead();
}

void ExtModeSocketServer_p::retryAccept(const boost::system::error_code& error) {
    // Cancelled, closed on purpose, or deaf after an unknown request.
    if (error == asio::error::operation_aborted || !mRunning || !mAcceptor.is_open()) {
        return;
    }
    // A failed accept (out of descriptors, say) must not leave a listener that
    // serves nobody: report once, then keep trying.
    if (!mAcceptFailing) {
        report("Unable to accept connection from TALVO: " + error.message());
        mAcceptFailing = true;
    }
    mAcceptRetryTimer.expires_after(kAcceptRetryDelay);
    mAcceptRetryTimer.async_wait([this](const boost::system::error_code& waitError) {
        if (!waitError && mRunning && mAcceptor.is_open()) {
            doAccept();
        }
    });
}

void ExtModeSocketServer_p::startRead() {
    mSocket.async_read_some(asio::buffer(mReadBuffer), [this](const boost::system::error_code& error,
                                                              std::size_t count) { readEnd(error, count); });
}

void ExtModeSocketServer_p::readEnd(const boost::system::error_code& error, std::size_t count) {
    if (error) {
        endConnection();
        return;
    }
    mFramer.append(mReadBuffer.data(), count);
    frameRequests();
    if (mRunning) {
        startRead();
    } else {
        // Data that arrived just before the close; no read is left to end the connection.
        endConnection();
    }
}

void ExtModeSocketServer_p::frameRequests() {
    boost::system::error_code ignored;
    for (;;) {
        MessagePtr request;
        switch (mFramer.next(request)) {
            case ExtModeRequestFramer::Result::Complete:
                enqueueReply(callHandler(request));
                break;
            case ExtModeRequestFramer::Result::NeedMore:
                return;
            case ExtModeRequestFramer::Result::UnknownCode:
                report("Unknown request received from TALVO: " + std::to_string(mFramer.failedValue()));
                report("Unable to recover from this!");
                mSocket.close(ignored);
                mAcceptor.close(ignored);
                return;
            case ExtModeRequestFramer::Result::ImplausibleLength:
                report("Implausible message length received from TALVO: " +
                       std::to_string(mFramer.failedValue()));
                mSocket.close(ignored);
                return;
        }
    }
}

void ExtModeSocketServer_p::endConnection() {
    boost::system::error_code ignored;
    mConnected = false;
    mSocket.close(ignored);
    clearWriteQueue();
    mFramer.reset();
    auto disconnected = std::make_shared<ExtModeMessage>();
    disconnected->pushInt(Disconnected);
    callHandler(disconnected);
    if (mRunning) {
        doAccept();
    } else {
        mAcceptor.close(ignored);
    }
}

ExtModeSocketServer_p::MessagePtr ExtModeSocketServer_p::callHandler(MessagePtr request) {
    MessagePtr reply;
    if (mHandler) {
        mHandler(request, reply);
    }
    return reply;
}

void ExtModeSocketServer_p::doWrite() {
    MessagePtr message;
    while (mSendBuffer.pop(message, 0)) {
        enqueue(std::move(message));
    }
}

void ExtModeSocketServer_p::enqueue(MessagePtr message) {
    if (!mConnected) {
        --mWaiting;
        return;
    }
    mWriteQueue.push_back(std::move(message));
    if (mWriteQueue.size() == 1) {
        startWrite();
    }
}

void ExtModeSocketServer_p::enqueueReply(MessagePtr reply) {
    if (reply) {
        ++mWaiting;
        enqueue(std::move(reply));
    }
}

void ExtModeSocketServer_p::startWrite() {
    mWriteBuffer = mWriteQueue.front()->data();
    asio::async_write(
        mSocket, asio::buffer(mWriteBuffer),
        [this, number = mConnectionNumber](const boost::system::error_code& error, std::size_t) {
            writeEndForConnection(error, number);
        });
}

void ExtModeSocketServer_p::writeEndForConnection(const boost::system::error_code& error,
                                                  std::uint32_t number) {
    if (number == mConnectionNumber) {
        writeEnd(error);
    }
}

void ExtModeSocketServer_p::writeEnd(const boost::system::error_code& error) {
    if (error) {
        // A write cut short by our own close is no failure of TALVO's.
        if (error != asio::error::operation_aborted) {
            report("Unable to send message to TALVO: " + error.message());
        }
        clearWriteQueue();
        if (mConnected) {
            boost::system::error_code ignored;
            mConnected = false;
            mSocket.close(ignored);
        }
        return;
    }
    // The connection may have ended while this write was in flight.
    if (mWriteQueue.empty()) {
        return;
    }
    mWriteQueue.pop_front();
    --mWaiting;
    if (!mWriteQueue.empty() && mConnected) {
        startWrite();
    }
}

void ExtModeSocketServer_p::clearWriteQueue() {
    mWaiting -= mWriteQueue.size();
    mWriteQueue.clear();
}

void ExtModeSocketServer_p::doPoll() { enqueueReply(callHandler(std::make_shared<ExtModeMessage>())); }

void ExtModeSocketServer_p::doClose() {
    boost::system::error_code ignored;
    mRunning = false;
    mAcceptRetryTimer.cancel();
    if (mConnected) {
        mSocket.cancel(ignored);
    }
    if (mAcceptor.is_open()) {
        mAcceptor.cancel(ignored);
        mAcceptor.close(ignored);
    }
}
