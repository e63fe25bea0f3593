/*
 * Runs a TCP listener on its own I/O thread. The constructor binds and listens, run() posts the
 * first accept and starts the thread, and every handler after that runs on that thread. An
 * accepted connection becomes the single session, and no further accept is armed until
 * sessionEnded(), which also tells the handler of the disconnect. Host threads push into the
 * shared send queue and call wake(), which posts batched drains that hand messages to the session
 * or drop them. stop() sets the closing flag, posts doClose and joins the thread once the loop
 * runs out of work.
 */
#include "ExtModeListener.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <string>

#include "ExtModeMessage.h"
#include "ExtModeReport.h"
#include "ExtModeSendQueue.h"
#include "ExtModeSession.h"
#include "ExtModeSocketServer.h"
#include "vuk/common/ThreadName.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

const char* const kThreadName = "ExtModeSocketServer IoService";
const int kBacklog = 4096;
const auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Messages handed on per drain before other work (an accept, a read) gets its turn.
const std::size_t kDrainBatch = 64;

}  // namespace

ExtModeListener::ExtModeListener(unsigned int port, Handler handler, ExtModeSendQueue& queue)
    : mAcceptor(mIoService), mAcceptRetryTimer(mIoService), mHandler(std::move(handler)), mQueue(queue) {
    // Binds every IPv4 interface; only the low 16 bits of the port count, so 70000 becomes 4464.
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port & 0xFFFFu));
    mAcceptor.open(endpoint.protocol());
    mAcceptor.set_option(tcp::acceptor::reuse_address(true));
    mAcceptor.bind(endpoint);
    mAcceptor.listen(kBacklog);
}

ExtModeListener::~ExtModeListener() { stop(); }

void ExtModeListener::run() {
    // Posted before the thread exists, so run() finds work waiting and the first accept is made on
    // the I/O thread.
    asio::post(mIoService, [this] { doAccept(); });
    mIoThread = std::thread([this] {
        mIoThreadId = std::this_thread::get_id();
        nameThread();
        mIoService.run();
    });
}

void ExtModeListener::stop() {
    // Not joinable when run() was never called or stop() already finished, so a second stop and
    // the destructor do nothing.
    if (!mIoThread.joinable()) {
        return;
    }
    // Set before doClose is posted, so postDrain adds no work that could keep the loop alive and
    // stop the join from returning.
    mClosing = true;
    asio::post(mIoService, [this] { doClose(); });
    mIoThread.join();
}

void ExtModeListener::wake() {
    if (isIoThread()) {
        drain();
    } else {
        postDrain();
    }
}

void ExtModeListener::requestSend() {
    asio::post(mIoService, [this] { doPoll(); });
}

bool ExtModeListener::isIoThread() const { return mIoThreadId.load() == std::this_thread::get_id(); }

bool ExtModeListener::running() const { return mRunning; }

ExtModeListener::MessagePtr ExtModeListener::handle(MessagePtr request) {
    MessagePtr reply;
    if (mHandler) {
        mHandler(request, reply);
    }
    return reply;
}

void ExtModeListener::sessionEnded() {
    // Dropped first, so messages drained from now on are released by deliver() rather than
    // written.
    mSession.reset();
    auto disconnected = std::make_shared<ExtModeMessage>();
    disconnected->pushInt(Disconnected);
    handle(disconnected);
    if (mRunning && mAcceptor.is_open()) {
        doAccept();
    } else {
        stopAccepting();
    }
}

void ExtModeListener::stopAccepting() {
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
}

void ExtModeListener::nameThread() {
    ExtModeSocketServerThreadName = kThreadName;
    nameThisThread(ExtModeSocketServerThreadName);
}

void ExtModeListener::doAccept() {
    mAcceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        acceptEnd(error, std::move(socket));
    });
}

void ExtModeListener::acceptEnd(const boost::system::error_code& error, tcp::socket socket) {
    if (error) {
        retryAccept(error);
        return;
    }
    // A success ends a failing streak, so the next failure is reported again.
    mAcceptFailing = false;
    // Accepted just as the server was closed: the socket closes unread.
    if (!mRunning) {
        return;
    }
    mSession = std::make_shared<ExtModeSession>(std::move(socket), *this, mQueue);
    mSession->start();
}

void ExtModeListener::retryAccept(const boost::system::error_code& error) {
    // Cancelled, closed on purpose, or deaf after an unknown request.
    if (error == asio::error::operation_aborted || !mRunning || !mAcceptor.is_open()) {
        return;
    }
    // A failed accept (out of descriptors, say) must not leave a listener that
    // serves nobody: report once, then keep trying.
    if (!mAcceptFailing) {
        ExtModeReport::line("Unable to accept connection from TALVO: " + error.message());
        mAcceptFailing = true;
    }
    mAcceptRetryTimer.expires_after(kAcceptRetryDelay);
    mAcceptRetryTimer.async_wait([this](const boost::system::error_code& waitError) {
        // Checked again because the server may have been stopped during the wait.
        if (!waitError && mRunning && mAcceptor.is_open()) {
            doAccept();
        }
    });
}

// At most one drain is outstanding, however fast the host sends.
void ExtModeListener::postDrain() {
    if (!mClosing && mQueue.claimDrain()) {
        asio::post(mIoService, [this] {
            // Cleared before anything is taken: a push racing with this drain is either taken by
            // it or claims a new one, so no message is left behind.
            mQueue.drainStarted();
            drain();
        });
    }
}

void ExtModeListener::drain() {
    MessagePtr message;
    // At most 64 per turn; 150 waiting messages go as 64, 64 and 22 over three posted drains.
    for (std::size_t count = 0; count < kDrainBatch; ++count) {
        if (!mQueue.take(message)) {
            return;
        }
        deliver(std::move(message));
    }
    // More may wait: the rest goes after the work queued meanwhile.
    postDrain();
}

// Messages that find no connection are dropped.
void ExtModeListener::deliver(MessagePtr message) {
    if (mSession) {
        mSession->write(std::move(message));
    } else {
        mQueue.release(*message);
    }
}

void ExtModeListener::doPoll() {
    if (MessagePtr reply = handle(std::make_shared<ExtModeMessage>())) {
        // Counted like a queued message, so the release in deliver(), or the one after the write,
        // balances it.
        mQueue.hold(*reply);
        deliver(std::move(reply));
    }
}

void ExtModeListener::doClose() {
    boost::system::error_code ignored;
    // Cleared first, so acceptEnd, retryAccept and sessionEnded no longer arm another accept.
    mRunning = false;
    mAcceptRetryTimer.cancel();
    if (mSession) {
        mSession->close();
    }
    mAcceptor.cancel(ignored);
    mAcceptor.close(ignored);
}
