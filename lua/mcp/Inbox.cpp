/*
 * Implements the Inbox's shared state under one mutex and one condition variable: every change
 * notifies all waiters, and each waiter re-checks its own condition. The reader thread pushes,
 * cancels, delivers and watches. The Lua thread pops, marks messages handled and done, and waits
 * for replies. finish and stop release the waits from either side.
 */
#include "Inbox.h"

namespace vuk::mcp {
namespace {

// Bounds of what a client can make the server hold while a handler runs.
constexpr size_t kMaxQueued = 4096;
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;

}  // namespace

bool Inbox::push(std::shared_ptr<Message> message) {
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // One message larger than the byte bound still goes through, alone.
        mChanged.wait(lock, [&] {
            // For example, with 60 MB queued, a 10 MB message waits until the queue drops to 54 MB
            // or empties.
            return mStopped || mQueue.empty() ||
                   (mQueue.size() < kMaxQueued && mQueuedBytes + message->size() <= kMaxQueuedBytes);
        });
        if (mStopped) {
            return false;
        }
        // Only requests become live; notifications have no key that could be cancelled or checked.
        if (message->id().isRequest()) {
            mLive.insert(message->id().key());
        }
        mQueuedBytes += message->size();
        mQueue.push_back(std::move(message));
    }
    mChanged.notify_all();
    return true;
}

void Inbox::cancel(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A cancel for a request that is unknown or already done is dropped, so it leaves nothing
        // behind.
        if (mLive.count(key) == 0) {
            return;
        }
        mCancelled.insert(key);
    }
    mChanged.notify_all();
}

bool Inbox::isAwaited(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAwaited.count(key) != 0;
}

void Inbox::deliver(const std::string& key, std::shared_ptr<const Message> reply) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mAwaited.find(key);
        if (found == mAwaited.end()) {
            return;
        }
        found->second = std::move(reply);
    }
    mChanged.notify_all();
}

void Inbox::finish() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnded = true;
    }
    mChanged.notify_all();
}

Inbox::Progress Inbox::watch(Clock::duration grace) {
    std::unique_lock<std::mutex> lock(mMutex);
    uint64_t handled = mHandled;
    // handled is sampled first, so any message finishing during the grace period ends the wait as
    // Moving.
    auto settled = [this] { return mStopped || (!mBusy && mQueue.empty()); };
    mChanged.wait_for(lock, grace, [&] { return settled() || mHandled != handled; });
    if (settled()) {
        return Progress::Settled;
    }
    // When mBusy is false but the queue still holds messages, the Lua side has not yet popped, and
    // this reports Moving.
    return mBusy && mHandled == handled ? Progress::Stuck : Progress::Moving;
}

void Inbox::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
    }
    mChanged.notify_all();
}

std::shared_ptr<Message> Inbox::pop() {
    std::shared_ptr<Message> message;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Popping continues after finish until the queue is drained, so messages read before the
        // end still run.
        mChanged.wait(lock, [this] { return !mQueue.empty() || mEnded; });
        if (mQueue.empty()) {
            return nullptr;
        }
        message = std::move(mQueue.front());
        mQueue.pop_front();
        mQueuedBytes -= message->size();
        // Stays set until handled; watch uses it to tell a running message from an idle Lua side.
        mBusy = true;
    }
    mChanged.notify_all();
    return message;
}

void Inbox::handled() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mBusy = false;
        ++mHandled;
    }
    mChanged.notify_all();
}

bool Inbox::isCancelled(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled.count(key) != 0;
}

bool Inbox::isLive(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLive.count(key) != 0;
}

bool Inbox::ended() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEnded;
}

// mLive is a multiset, so a key pushed twice stays live until done has been called for each copy;
// its cancellation is forgotten only with the last one.
void Inbox::done(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mLive.find(key);
    if (found != mLive.end()) {
        mLive.erase(found);
    }
    if (mLive.count(key) == 0) {
        mCancelled.erase(key);
    }
}

void Inbox::await(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Registered before the request is sent, so deliver keeps a reply that arrives before the wait
    // begins.
    mAwaited[key] = nullptr;
}

Inbox::Wait Inbox::waitReply(const std::string& key, const std::string& owner, Clock::time_point deadline,
                             std::shared_ptr<const Message>& reply) {
    std::unique_lock<std::mutex> lock(mMutex);
    Wait outcome = Wait::TimedOut;
    for (;;) {
        auto found = mAwaited.find(key);
        // A reply that has already been delivered wins over cancellation or the end of input.
        if (found != mAwaited.end() && found->second) {
            reply = std::move(found->second);
            outcome = Wait::Reply;
            break;
        }
        if (!owner.empty() && mCancelled.count(owner)) {
            outcome = Wait::Cancelled;
            break;
        }
        if (mEnded) {
            outcome = Wait::Ended;
            break;
        }
        // On a timeout, a reply that slipped in at the deadline is still taken by going round the
        // loop again.
        if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            found = mAwaited.find(key);
            if (found != mAwaited.end() && found->second) {
                continue;
            }
            outcome = mEnded ? Wait::Ended : Wait::TimedOut;
            break;
        }
    }
    // Erased on every exit, so a late reply finds nothing awaited and deliver drops it.
    mAwaited.erase(key);
    return outcome;
}

}  // namespace vuk::mcp
