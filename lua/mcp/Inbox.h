#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Message.h"

namespace vuk::mcp {

// What the reader thread hands to the Lua thread: queued messages,
// cancellations and the client's replies to our requests. A cancellation is
// kept only for a request that is queued or running, a reply only for a
// request that someone waits for, so nothing piles up for ids that are gone.
// A full queue makes the reader wait, so a client that sends faster than the
// handlers run is slowed down by its pipe, never refused.
class Inbox {
public:
    enum class Wait { Reply, Cancelled, Ended, TimedOut };
    enum class Progress { Settled, Moving, Stuck };
    using Clock = std::chrono::steady_clock;

    Inbox() = default;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Reader side. push waits while the queue holds its bound; false once
    // stopped.
    bool push(std::shared_ptr<Message> message);
    void cancel(const std::string& key);
    bool isAwaited(const std::string& key) const;
    void deliver(const std::string& key, std::shared_ptr<const Message> reply);
    void finish();
    // After finish: waits up to grace for the Lua side to move on. Stuck
    // when the same message is still being handled, Settled once every
    // message is handled or the inbox is stopped.
    Progress watch(Clock::duration grace);

    // Either side: push and watch return at once from now on.
    void stop();

    // Lua side. pop waits for the next message; nullptr once the input has
    // ended and the queue is empty. handled follows every message popped.
    std::shared_ptr<Message> pop();
    void handled();
    bool isCancelled(const std::string& key) const;
    // The request with this key is queued or running.
    bool isLive(const std::string& key) const;
    bool ended() const;
    // The request with this key is answered or dropped.
    void done(const std::string& key);
    void await(const std::string& key);
    // Waits for the reply to key until the deadline, the end of input, or
    // the cancellation of the request owner (empty: none); stops awaiting.
    Wait waitReply(const std::string& key, const std::string& owner, Clock::time_point deadline,
                   std::shared_ptr<const Message>& reply);

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::shared_ptr<Message>> mQueue;
    size_t mQueuedBytes = 0;
    std::multiset<std::string> mLive;
    std::set<std::string> mCancelled;
    std::map<std::string, std::shared_ptr<const Message>> mAwaited;
    bool mEnded = false;
    bool mStopped = false;
    bool mBusy = false;
    uint64_t mHandled = 0;
};

}  // namespace vuk::mcp
