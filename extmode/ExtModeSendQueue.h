#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "vuk/common/BlockingBufferWithTimeout.h"

class ExtModeMessage;

// What the host has handed over for TALVO and TALVO has not yet received:
// the send buffer that carries messages to the I/O thread, and the count of
// every message held up to the end of its write, which bounds what a host can
// queue while TALVO is slow or gone.
class ExtModeSendQueue {
public:
    using MessagePtr = std::shared_ptr<ExtModeMessage>;
    static constexpr std::size_t kMaxMessages = 1024;

    // Any thread. False, and the message dropped, once the bound is reached.
    bool push(const MessagePtr& message);
    // I/O thread: the oldest buffered message, if there is one.
    bool take(MessagePtr& message);
    // I/O thread: a handler's reply never waits in the buffer but is held all the same.
    void hold(const ExtModeMessage& message);
    // I/O thread: a held message was written or dropped.
    void release(const ExtModeMessage& message);
    // Discards every buffered message.
    void clear();

private:
    std::mutex mMutex;
    std::size_t mHeld = 0;
    BlockingBufferWithTimeout<MessagePtr, kMaxMessages> mBuffer;
};
