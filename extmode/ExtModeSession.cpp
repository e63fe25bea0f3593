/*
 * Runs one TCP connection on the I/O thread. Reads fill a fixed buffer, and the framer turns its
 * bytes into requests for the listener, whose replies are held in the shared send queue and
 * written in order from mWriteQueue. A read error, a framing failure or a listener no longer
 * running ends the connection through end(), which closes the socket, gives every unwritten
 * message back to the queue's count and tells the listener. Each async operation captures
 * shared_from_this, so the session lives until its last completion has run.
 */
#include "ExtModeSession.h"

#include <boost/asio/write.hpp>
#include <string>

#include "ExtModeListener.h"
#include "ExtModeMessage.h"
#include "ExtModeReport.h"
#include "ExtModeSendQueue.h"

namespace asio = boost::asio;

ExtModeSession::ExtModeSession(asio::ip::tcp::socket socket, ExtModeListener& listener,
                               ExtModeSendQueue& queue)
    : mSocket(std::move(socket)), mListener(listener), mQueue(queue) {}

// Held messages not yet written go back to the queue's count.
ExtModeSession::~ExtModeSession() { clearWriteQueue(); }

void ExtModeSession::start() { startRead(); }

// Once the connection is closing, the message is released at once so the queue's count stays
// right.
void ExtModeSession::write(MessagePtr message) {
    if (!mWritable) {
        mQueue.release(*message);
        return;
    }
    mWriteQueue.push_back(std::move(message));
    // A write starts only when the deque was empty; otherwise one is already in flight, and its
    // completion chains the next.
    if (mWriteQueue.size() == 1) {
        startWrite();
    }
}

void ExtModeSession::close() {
    boost::system::error_code ignored;
    // Only a cancel: the read then completes with an error and readEnd runs end(), so teardown
    // always takes the same path on the I/O thread.
    mSocket.cancel(ignored);
}

void ExtModeSession::startRead() {
    mSocket.async_read_some(asio::buffer(mReadBuffer),
                            [self = shared_from_this()](const boost::system::error_code& error,
                                                        std::size_t count) { self->readEnd(error, count); });
}

void ExtModeSession::readEnd(const boost::system::error_code& error, std::size_t count) {
    if (error) {
        end();
        return;
    }
    mFramer.append(mReadBuffer.data(), count);
    // Data that arrived just before the close ends the connection too.
    if (frameRequests() && mListener.running()) {
        startRead();
    } else {
        end();
    }
}

bool ExtModeSession::frameRequests() {
    for (;;) {
        MessagePtr request;
        switch (mFramer.next(request)) {
            case ExtModeRequestFramer::Result::Complete:
                // Each reply is held before it is queued, so that writeEnd or clearWriteQueue
                // releases it exactly once.
                if (MessagePtr reply = mListener.handle(request)) {
                    mQueue.hold(*reply);
                    write(std::move(reply));
                }
                break;
            case ExtModeRequestFramer::Result::NeedMore:
                return true;
            case ExtModeRequestFramer::Result::UnknownCode:
                ExtModeReport::line("Unknown request received from TALVO: " +
                                    std::to_string(mFramer.failedValue()));
                ExtModeReport::line("Unable to recover from this!");
                // An unknown code stops all accepting, while an implausible length below ends only
                // this connection.
                mListener.stopAccepting();
                return false;
            case ExtModeRequestFramer::Result::ImplausibleLength:
                ExtModeReport::line("Implausible message length received from TALVO: " +
                                    std::to_string(mFramer.failedValue()));
                return false;
        }
    }
}

void ExtModeSession::end() {
    boost::system::error_code ignored;
    // Cleared first so that any write() from here on releases its message instead of queuing it.
    mWritable = false;
    mSocket.close(ignored);
    clearWriteQueue();
    mFramer.reset();
    mListener.sessionEnded();
}

void ExtModeSession::startWrite() {
    // The completion holds the message, whose bytes are written in place.
    const MessagePtr& message = mWriteQueue.front();
    // The message captured in the completion keeps its bytes alive even if end() empties the deque
    // meanwhile.
    asio::async_write(mSocket, asio::buffer(message->data()),
                      [self = shared_from_this(), message](const boost::system::error_code& error,
                                                           std::size_t) { self->writeEnd(error); });
}

void ExtModeSession::writeEnd(const boost::system::error_code& error) {
    if (error) {
        // A write cut short by our own close is no failure of TALVO's.
        if (error != asio::error::operation_aborted) {
            ExtModeReport::line("Unable to send message to TALVO: " + error.message());
        }
        clearWriteQueue();
        if (mWritable) {
            boost::system::error_code ignored;
            mWritable = false;
            mSocket.close(ignored);
        }
        return;
    }
    // The connection may have ended while this write was in flight.
    if (mWriteQueue.empty()) {
        return;
    }
    // Released before it is popped, since the deque holds the only reference here.
    mQueue.release(*mWriteQueue.front());
    mWriteQueue.pop_front();
    if (!mWriteQueue.empty()) {
        startWrite();
    }
}

void ExtModeSession::clearWriteQueue() {
    for (const MessagePtr& message : mWriteQueue) {
        mQueue.release(*message);
    }
    mWriteQueue.clear();
}
