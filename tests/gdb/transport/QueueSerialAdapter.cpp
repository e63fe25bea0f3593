/*
 * Implements the in-process test adapter with every member guarded by one mutex. feed and
 * closeByPeer change the shared state and wake a getReceived that is waiting on mChanged. send
 * records bytes only while sending is accepted.
 */
#include "QueueSerialAdapter.h"

#include <boost/chrono/duration.hpp>

void QueueSerialAdapter::feed(const std::string& bytes) {
    boost::mutex::scoped_lock lock(mMutex);
    mReceived.insert(mReceived.end(), bytes.begin(), bytes.end());
    mChanged.notify_all();
}

void QueueSerialAdapter::closeByPeer() {
    boost::mutex::scoped_lock lock(mMutex);
    mPeerClosed = true;
    mChanged.notify_all();
}

void QueueSerialAdapter::setSendAccepted(bool accepted) {
    boost::mutex::scoped_lock lock(mMutex);
    mSendAccepted = accepted;
}

std::string QueueSerialAdapter::sentBytes() const {
    boost::mutex::scoped_lock lock(mMutex);
    return mSent;
}

int QueueSerialAdapter::pendingReceiveCalls() const {
    boost::mutex::scoped_lock lock(mMutex);
    return mPendingReceiveCalls;
}

bool QueueSerialAdapter::getReceived(std::vector<char>& data, unsigned short maxCount,
                                     unsigned int timeoutMs) {
    boost::mutex::scoped_lock lock(mMutex);
    ++mPendingReceiveCalls;
    // The wait ends once maxCount bytes are queued or the peer has closed, or else after
    // timeoutMs; maxCount 0 means no wait at all. With 3 bytes queued and maxCount 4, it waits the
    // full timeout, then takes the 3.
    mChanged.wait_for(lock, boost::chrono::milliseconds(maxCount == 0 ? 0 : timeoutMs),
                      [&] { return mReceived.size() >= maxCount || mPeerClosed; });
    // The count is raised only during the wait, so a test polling pendingReceiveCalls knows a
    // caller is blocked inside this call.
    --mPendingReceiveCalls;
    if (!mReceived.empty()) {
        // Up to maxCount bytes leave the front of the queue in order; any byte returned makes the
        // call a success.
        for (unsigned short i = 0; i < maxCount && !mReceived.empty(); ++i) {
            data.push_back(mReceived.front());
            mReceived.pop_front();
        }
        return true;
    }
    // Queued bytes are delivered before a close is reported. The close is then reported once, as
    // success with no bytes, and clearing the flag makes the next call wait again.
    if (mPeerClosed) {
        mPeerClosed = false;
        return true;
    }
    return false;
}

bool QueueSerialAdapter::send(const std::vector<char>& data) {
    boost::mutex::scoped_lock lock(mMutex);
    // A refused send returns false and records nothing.
    if (!mSendAccepted) {
        return false;
    }
    mSent.append(data.begin(), data.end());
    return true;
}

int QueueSerialAdapter::numReceivedCharsAvailable() const {
    boost::mutex::scoped_lock lock(mMutex);
    return static_cast<int>(mReceived.size());
}

// There is never an error to describe: the text is emptied, and detail is set to 0 when given.
void QueueSerialAdapter::getErrorDescription(int, std::string& text, int* detail) {
    text.clear();
    if (detail) {
        *detail = 0;
    }
}
