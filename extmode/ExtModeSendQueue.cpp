#include "ExtModeSendQueue.h"

#include "ExtModeMessage.h"

bool ExtModeSendQueue::push(const MessagePtr& message) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mHeld >= kMaxMessages) {
            return false;
        }
        ++mHeld;
    }
    if (!mBuffer.push(message, 0)) {
        release(*message);
        return false;
    }
    return true;
}

bool ExtModeSendQueue::take(MessagePtr& message) { return mBuffer.pop(message, 0); }

void ExtModeSendQueue::hold(const ExtModeMessage& /*message*/) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mHeld;
}

void ExtModeSendQueue::release(const ExtModeMessage& /*message*/) {
    std::lock_guard<std::mutex> lock(mMutex);
    --mHeld;
}

void ExtModeSendQueue::clear() {
    MessagePtr message;
    while (take(message)) {
        release(*message);
    }
}
