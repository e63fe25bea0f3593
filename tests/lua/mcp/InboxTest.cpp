/*
 * Tests Inbox, the hand-off between a reader thread that pushes parsed messages and finishes the
 * input, and a Lua side that pops, marks messages handled and ends requests with done.
 * Cancellations are keyed by a request id's key and kept only while that request is live. Replies
 * are delivered by key and kept only while awaited, and waitReply returns on a reply, a timeout,
 * its owner's cancellation or the end. After 4096 queued messages push waits until the Lua side
 * takes one or stop is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Inbox.h"

namespace {

using vuk::mcp::Inbox;
using vuk::mcp::Message;
using namespace std::chrono_literals;

// Messages must scan as Ok and be parsed before the Inbox gets them.
std::shared_ptr<Message> message(const std::string& line) {
    auto parsed = std::make_shared<Message>(line);
    EXPECT_EQ(parsed->scan(), Message::Status::Ok);
    parsed->parse();
    return parsed;
}

std::shared_ptr<Message> request(int id) {
    // Numeric id i gives the key n:i used by cancel, isCancelled and done.
    return message(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"x"})");
}

Inbox::Clock::time_point in(std::chrono::milliseconds ms) { return Inbox::Clock::now() + ms; }

TEST(InboxTest, CancellationsAreKeptOnlyForLiveRequests) {
    Inbox inbox;
    // A cancel that comes before its request is dropped, so the later push starts uncancelled.
    inbox.cancel("n:1");
    ASSERT_TRUE(inbox.push(request(1)));
    EXPECT_FALSE(inbox.isCancelled("n:1"));
    inbox.cancel("n:1");
    EXPECT_TRUE(inbox.isCancelled("n:1"));
    ASSERT_EQ(inbox.pop()->id().key(), "n:1");
    EXPECT_TRUE(inbox.isCancelled("n:1"));
    // The cancellation outlives pop and ends only with done.
    inbox.done("n:1");
    EXPECT_FALSE(inbox.isCancelled("n:1"));
}

TEST(InboxTest, RepliesAreKeptOnlyWhileAwaited) {
    Inbox inbox;
    std::shared_ptr<const Message> reply;
    // Delivered before it was awaited, so the reply is not kept and the later wait times out.
    inbox.deliver("s:vuk-1", message(R"({"id":"vuk-1","result":{}})"));
    inbox.await("s:vuk-1");
    EXPECT_EQ(inbox.waitReply("s:vuk-1", "", in(20ms), reply), Inbox::Wait::TimedOut);
    EXPECT_EQ(reply, nullptr);

    inbox.await("s:vuk-2");
    std::thread client([&] {
        std::this_thread::sleep_for(20ms);
        inbox.deliver("s:vuk-2", message(R"({"id":"vuk-2","result":{"a":1}})"));
    });
    EXPECT_EQ(inbox.waitReply("s:vuk-2", "", in(5000ms), reply), Inbox::Wait::Reply);
    client.join();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->id().key(), "s:vuk-2");
    // Not awaited any more: a second answer is dropped.
    inbox.deliver("s:vuk-2", message(R"({"id":"vuk-2","result":{}})"));
    inbox.await("s:vuk-2");
    EXPECT_EQ(inbox.waitReply("s:vuk-2", "", in(10ms), reply), Inbox::Wait::TimedOut);
}

TEST(InboxTest, AWaitEndsWhenItsOwnerIsCancelledOrTheInputEnds) {
    Inbox inbox;
    std::shared_ptr<const Message> reply;
    ASSERT_TRUE(inbox.push(request(5)));
    inbox.pop();
    inbox.await("s:vuk-1");
    std::thread client([&] {
        std::this_thread::sleep_for(20ms);
        inbox.cancel("n:5");
    });
    // The second argument is the owner's request key, so cancelling n:5 ends this wait.
    EXPECT_EQ(inbox.waitReply("s:vuk-1", "n:5", in(5000ms), reply), Inbox::Wait::Cancelled);
    client.join();

    inbox.await("s:vuk-2");
    std::thread reader([&] { inbox.finish(); });
    // finish from another thread ends this wait with Ended.
    EXPECT_EQ(inbox.waitReply("s:vuk-2", "", in(5000ms), reply), Inbox::Wait::Ended);
    reader.join();
}

TEST(InboxTest, AFullQueueHoldsTheReaderBackUntilTheLuaSideTakes) {
    Inbox inbox;
    for (int i = 0; i < 4096; ++i) {
        ASSERT_TRUE(inbox.push(request(i)));
    }
    std::atomic<int> pushed{0};
    // Each extra push waits for room; 4200 - 4096 = 104 of them go through before finish.
    std::thread reader([&] {
        for (int i = 4096; i < 4200; ++i) {
            if (!inbox.push(request(i))) {
                return;
            }
            ++pushed;
        }
        inbox.finish();
    });
    int popped = 0;
    while (inbox.pop()) {
        inbox.handled();
        ++popped;
    }
    reader.join();
    EXPECT_EQ(popped, 4200);
    EXPECT_EQ(pushed, 104);
}

TEST(InboxTest, AStopReleasesAWaitingReader) {
    Inbox inbox;
    for (int i = 0; i < 4096; ++i) {
        ASSERT_TRUE(inbox.push(request(i)));
    }
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        inbox.stop();
    });
    // The queue is full, so this push waits until stop releases it and then returns false.
    EXPECT_FALSE(inbox.push(request(9999)));
    stopper.join();
}

TEST(InboxTest, WatchSeesAStuckHandler) {
    Inbox inbox;
    ASSERT_TRUE(inbox.push(request(1)));
    ASSERT_TRUE(inbox.push(request(2)));
    inbox.finish();
    ASSERT_NE(inbox.pop(), nullptr);
    // One message is popped and not handled; with no progress for 20 ms, watch reads Stuck.
    EXPECT_EQ(inbox.watch(20ms), Inbox::Progress::Stuck);
    std::thread lua([&] {
        std::this_thread::sleep_for(20ms);
        inbox.handled();
        inbox.pop();
        inbox.handled();
    });
    Inbox::Progress progress = inbox.watch(5000ms);
    // watch gives Moving while the Lua thread works, and Settled once both messages are handled
    // and the input is finished.
    while (progress == Inbox::Progress::Moving) {
        progress = inbox.watch(5000ms);
    }
    EXPECT_EQ(progress, Inbox::Progress::Settled);
    lua.join();
}

}  // namespace
