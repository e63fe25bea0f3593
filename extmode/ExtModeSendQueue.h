#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "vuk/common/BlockingBufferWithTimeout.h"

class ExtModeMessage;

// What the host has handed over for TALVO and TALVO has not yet received:
// the send buffer that carries messages to the I/O thread, and the count and
// bytes of every message held up to the end of its write, which bound what a
// host can queue while TALVO is slow or gone.
class ExtModeSendQueue {
public:
    using MessagePtr = std::shared_ptr<ExtModeMessage>;
    static constexpr std::size_t kMaxMessages = 1024;
    // As much as the largest request TALVO may send.
    static constexpr std::size_t kMaxBytes = 64u * 1024u * 1024u;

    // Any thread. False, and the message dropped, once either bound would be passed.
    bool push(const MessagePtr& message);
    // Any thread: true if the caller is to have the buffer drained, because
    // no drain is outstanding; the caller's drain is then the one.
    bool claimDrain();
    // I/O thread, as a drain begins: messages pushed from now on need another.
    void drainStarted();
    // I/O thread: the oldest buffered message, if there is one.
    bool take(MessagePtr& message);
    // I/O thread: a handler's reply never waits in the buffer but is held all the same.
    void hold(const ExtModeMessage& message);
    // I/O thread: a held message was written or dropped.
    void release(const ExtModeMessage& message);
    // Before a run: discards every buffered message and forgets a drain that
    // an earlier run never carried out.
    void clear();

private:
    std::mutex mMutex;
    std::size_t mHeldMessages = 0;
    std::size_t mHeldBytes = 0;
    std::atomic<bool> mDrainOutstanding{false};
    BlockingBufferWithTimeout<MessagePtr, kMaxMessages> mBuffer;
};
