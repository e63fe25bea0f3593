/*
 * Bounds held messages by count and bytes under a mutex, and uses an atomic flag so that only one
 * drain is claimed at a time.
 */
#include "ExtModeSendQueue.h"

#include "ExtModeMessage.h"

bool ExtModeSendQueue::push(const MessagePtr& message) {
    const std::size_t bytes = message->available();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // With 1024 messages held, or when the new bytes would take the total past 64 MiB, the
        // message is refused.
        if (mHeldMessages >= kMaxMessages || bytes > kMaxBytes - mHeldBytes) {
            return false;
        }
        ++mHeldMessages;
        mHeldBytes += bytes;
    }
    if (!mBuffer.push(message, 0)) {
        // The buffer refused it, so the counts just added are given back.
        release(*message);
        return false;
    }
    return true;
}

// Only the caller that finds the flag clear gets true.
bool ExtModeSendQueue::claimDrain() { return !mDrainOutstanding.exchange(true); }

void ExtModeSendQueue::drainStarted() { mDrainOutstanding = false; }

bool ExtModeSendQueue::take(MessagePtr& message) { return mBuffer.pop(message, 0); }

void ExtModeSendQueue::hold(const ExtModeMessage& message) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mHeldMessages;
    mHeldBytes += message.available();
}

void ExtModeSendQueue::release(const ExtModeMessage& message) {
    std::lock_guard<std::mutex> lock(mMutex);
    --mHeldMessages;
    mHeldBytes -= message.available();
}

void ExtModeSendQueue::clear() {
    mDrainOutstanding = false;
    MessagePtr message;
    while (take(message)) {
        release(*message);
    }
}
