#pragma once

#include <chrono>
#include <condition_variable>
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
class Inbox {
public:
    enum class Wait { Reply, Cancelled, Ended, TimedOut };
    using Clock = std::chrono::steady_clock;

    Inbox() = default;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Reader side. push refuses a message once the queue holds its bound.
    bool push(std::shared_ptr<const Message> message);
    void cancel(const std::string& key);
    void deliver(const std::string& key, std::shared_ptr<const Message> reply);
    void finish();

    // Lua side. pop waits for the next message; nullptr once the input has
    // ended and the queue is empty.
    std::shared_ptr<const Message> pop();
    bool isCancelled(const std::string& key) const;
    // The client's input has ended: nothing more will come.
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
    std::deque<std::shared_ptr<const Message>> mQueue;
    size_t mQueuedBytes = 0;
    std::multiset<std::string> mLive;
    std::set<std::string> mCancelled;
    std::map<std::string, std::shared_ptr<const Message>> mAwaited;
    bool mEnded = false;
};

}  // namespace vuk::mcp
