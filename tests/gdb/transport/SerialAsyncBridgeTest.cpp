/*
 * Drives SerialAsyncIoObject against a QueueSerialAdapter. The bridge runs blocking adapter calls
 * on workers and completes each operation on the caller's io_context. Each fixture helper starts
 * one operation and runs mIo until no work is left, so the handler has run by the time the helper
 * returns. Tests compare the handler's thread with the test thread. pendingReceiveCalls lets a
 * test wait until a worker sits inside getReceived before it swaps adapters, cancels or destroys
 * the bridge.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BridgeCompletion.h"
#include "QueueSerialAdapter.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

namespace {

typedef SerialAsyncWrapper::Deadline Deadline;
typedef SerialAsyncWrapper::Clock Clock;

// Deadline this many milliseconds from now on the bridge's own clock.
Deadline in(int ms) { return Clock::now() + boost::chrono::milliseconds(ms); }

class SerialAsyncBridgeTest : public ::testing::Test {
protected:
    SerialAsyncBridgeTest()
        : mAdapter(boost::make_shared<QueueSerialAdapter>()), mBridge(new SerialAsyncIoObject(mIo)) {
        mBridge->setAdapter(mAdapter);
    }

    // Runs the caller's context until every started operation has completed.
    void runCaller() {
        // restart is needed because an earlier run that ran out of work leaves the context
        // stopped.
        mIo.restart();
        mIo.run();
    }

    void waitUntilReadPending() {
        // Spins until a worker is blocked in the adapter's wait.
        while (mAdapter->pendingReceiveCalls() == 0) {
            boost::this_thread::yield();
        }
    }

    BridgeCompletion read(std::size_t count, Deadline deadline) {
        BridgeCompletion completion;
        mBridge->asyncRead(count, deadline, recordRead(completion));
        runCaller();
        return completion;
    }

    BridgeCompletion readUntil(char delimiter, Deadline deadline) {
        BridgeCompletion completion;
        mBridge->asyncReadUntilDelimiter(delimiter, deadline, recordRead(completion));
        runCaller();
        return completion;
    }

    boost::asio::io_context mIo;
    boost::shared_ptr<QueueSerialAdapter> mAdapter;
    std::unique_ptr<SerialAsyncIoObject> mBridge;
};

TEST_F(SerialAsyncBridgeTest, WithoutAdapterEveryOperationAbortsOnTheCallersContext) {
    // With no adapter, nothing may touch the queue: all 4 fed bytes are still there at the end.
    mBridge->setAdapter(boost::shared_ptr<SerialAdapter>());
    mAdapter->feed("abcd");
    BridgeCompletion counted, delimited, written;
    mBridge->asyncRead(2, SerialAsyncIoObject::noDeadline(), recordRead(counted));
    mBridge->asyncReadUntilDelimiter('#', SerialAsyncIoObject::noDeadline(), recordRead(delimited));
    mBridge->asyncWrite(std::vector<char>{'x'}, SerialAsyncIoObject::noDeadline(), recordWrite(written));
    // Never inside the starting call.
    EXPECT_EQ(0, counted.calls + delimited.calls + written.calls);
    runCaller();
    for (const BridgeCompletion* completion : {&counted, &delimited, &written}) {
        EXPECT_EQ(1, completion->calls);
        EXPECT_EQ(boost::asio::error::operation_aborted, completion->error);
        // operation_aborted is ECANCELED, 125 on Linux.
        EXPECT_EQ(125, completion->error.value());
        EXPECT_EQ("", completion->data);
        EXPECT_EQ(boost::this_thread::get_id(), completion->thread);
    }
    EXPECT_EQ("", mAdapter->sentBytes());
    EXPECT_EQ(4, mAdapter->numReceivedCharsAvailable());
}

TEST_F(SerialAsyncBridgeTest, CountedReadTakesExactlyTheCountAcrossChunks) {
    // More than one adapter call can carry (its count is 16 bits wide).
    std::string large(70000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7);
    }
    mAdapter->feed(large + "tail");
    BridgeCompletion completion = read(large.size(), SerialAsyncIoObject::noDeadline());
    EXPECT_EQ(1, completion.calls);
    EXPECT_FALSE(completion.error);
    EXPECT_EQ(large, completion.data);
    EXPECT_EQ(boost::this_thread::get_id(), completion.thread);
    // Exactly the count is taken; the 4 bytes of "tail" stay in the adapter.
    EXPECT_EQ(4, mAdapter->numReceivedCharsAvailable());
}

TEST_F(SerialAsyncBridgeTest, CountedReadPastDeadlineTimesOutAndConsumesWhatCame) {
    mAdapter->feed("abc");
    // 3 of the 4 bytes arrive. The counted read times out (ETIMEDOUT, 110), hands over nothing,
    // and has still drained the adapter.
    BridgeCompletion completion = read(4, in(500));
    EXPECT_EQ(boost::asio::error::timed_out, completion.error);
    EXPECT_EQ(110, completion.error.value());
    EXPECT_EQ("", completion.data);
    EXPECT_EQ(0, mAdapter->numReceivedCharsAvailable());
}

TEST_F(SerialAsyncBridgeTest, DelimiterReadStopsAtTheFirstDelimiterAndLeavesTheRestToLaterReads) {
    // One adapter call takes all 9 bytes; the bridge keeps "de#fg" for later reads.
    mAdapter->feed("abc#de#fg");
    BridgeCompletion first = readUntil('#', in(5000));
    EXPECT_FALSE(first.error);
    EXPECT_EQ("abc#", first.data);
    // Taken in one adapter call; the bridge keeps the rest in order.
    EXPECT_EQ(0, mAdapter->numReceivedCharsAvailable());
    BridgeCompletion second = readUntil('#', in(5000));
    EXPECT_FALSE(second.error);
    EXPECT_EQ("de#", second.data);
    EXPECT_EQ(boost::this_thread::get_id(), second.thread);
    // Too little is left over for this one: it goes on with the adapter's bytes.
    mAdapter->feed("hi");
    BridgeCompletion rest = read(4, in(5000));
    EXPECT_FALSE(rest.error);
    EXPECT_EQ("fghi", rest.data);
}

TEST_F(SerialAsyncBridgeTest, LeftOverBytesStayWithTheirAdapter) {
    // Leftover "more" survives a cancel and reattaching the same adapter. A different adapter
    // starts with none of it, so its read gives only "x#".
    mAdapter->feed("ok#more");
    EXPECT_EQ("ok#", readUntil('#', in(5000)).data);
    mBridge->cancel();
    mBridge->setAdapter(mAdapter);
    EXPECT_EQ("mo", read(2, in(5000)).data);

    boost::shared_ptr<QueueSerialAdapter> other = boost::make_shared<QueueSerialAdapter>();
    mBridge->setAdapter(other);
    other->feed("x#");
    EXPECT_EQ("x#", readUntil('#', in(5000)).data);
}

TEST_F(SerialAsyncBridgeTest, DelimiterReadGivesUpOnAPeerThatNeverSendsTheDelimiter) {
    // 2 MiB with no '#': the read stops with message_size after at least 1 MiB, without waiting to
    // consume all of it.
    const std::string flood(2 * 1024 * 1024, 'x');
    mAdapter->feed(flood);
    BridgeCompletion completion = readUntil('#', in(10000));
    EXPECT_EQ(boost::asio::error::message_size, completion.error);
    EXPECT_GE(completion.data.size(), 1024u * 1024u);
    EXPECT_LT(completion.data.size(), flood.size());
}

TEST_F(SerialAsyncBridgeTest, DelimiterReadPastDeadlineKeepsTheBytesSoFar) {
    mAdapter->feed("ab");
    // Unlike the counted read, a delimiter read that times out hands over the bytes it had.
    BridgeCompletion completion = readUntil('#', in(500));
    EXPECT_EQ(boost::asio::error::timed_out, completion.error);
    EXPECT_EQ("ab", completion.data);
}

TEST_F(SerialAsyncBridgeTest, PeerCloseResetsTheConnection) {
    // Bytes before a close still arrive with a delimiter read, which ends in connection_reset
    // (ECONNRESET, 104). The counted read that follows gets the same error but no data.
    mAdapter->feed("ab");
    mAdapter->closeByPeer();
    BridgeCompletion delimited = readUntil('#', SerialAsyncIoObject::noDeadline());
    EXPECT_EQ(boost::asio::error::connection_reset, delimited.error);
    EXPECT_EQ(104, delimited.error.value());
    EXPECT_EQ("ab", delimited.data);

    mAdapter->feed("xy");
    mAdapter->closeByPeer();
    BridgeCompletion counted = read(3, SerialAsyncIoObject::noDeadline());
    EXPECT_EQ(boost::asio::error::connection_reset, counted.error);
    EXPECT_EQ("", counted.data);
}

TEST_F(SerialAsyncBridgeTest, WriteHandsTheBytesToTheAdapter) {
    BridgeCompletion completion;
    mBridge->asyncWrite(std::vector<char>{'$', 'g', '#'}, SerialAsyncIoObject::noDeadline(),
                        recordWrite(completion));
    runCaller();
    EXPECT_EQ(1, completion.calls);
    EXPECT_FALSE(completion.error);
    EXPECT_EQ(boost::this_thread::get_id(), completion.thread);
    EXPECT_EQ("$g#", mAdapter->sentBytes());
}

TEST_F(SerialAsyncBridgeTest, RefusedSendIsReportedAsAnError) {
    // A send the adapter refuses surfaces as connection_reset.
    mAdapter->setSendAccepted(false);
    BridgeCompletion completion;
    mBridge->asyncWrite(std::vector<char>{'+'}, SerialAsyncIoObject::noDeadline(), recordWrite(completion));
    runCaller();
    EXPECT_EQ(1, completion.calls);
    EXPECT_EQ(boost::asio::error::connection_reset, completion.error);
}

TEST_F(SerialAsyncBridgeTest, WriteCompletesWhileAReadWaits) {
    BridgeCompletion reading, writing;
    // The read's worker is blocked in the adapter, so the write must not queue behind it. The
    // reply is fed from the write handler, so the read can succeed only if the write completed
    // first.
    mBridge->asyncRead(1, SerialAsyncIoObject::noDeadline(), recordRead(reading));
    waitUntilReadPending();
    mBridge->asyncWrite(std::vector<char>{'q'}, SerialAsyncIoObject::noDeadline(),
                        [&](const boost::system::error_code& error) {
                            recordWrite(writing)(error);
                            // The answer arrives only once the request has left.
                            mAdapter->feed("a");
                        });
    runCaller();
    EXPECT_FALSE(writing.error);
    EXPECT_FALSE(reading.error);
    EXPECT_EQ("a", reading.data);
}

// A read started while bytes are due (right after a request, or after a read
// that got all it asked for) first waits a moment for them on the caller's
// thread; bytes that come later still arrive through a worker.
TEST_F(SerialAsyncBridgeTest, DueBytesArriveWhetherTheyComeAtOnceOrLater) {
    struct Lead {
        const char* name;
        std::function<void()> start;
    };
    BridgeCompletion written, earlier;
    const std::vector<Lead> leads = {
        {"request", [&] { mBridge->asyncWrite(std::vector<char>{'q'}, in(5000), recordWrite(written)); }},
        {"stream", [&] {
             mAdapter->feed("ab");
             earlier = read(2, in(5000));
             EXPECT_EQ("ab", earlier.data);
         }}};
    for (const Lead& lead : leads) {
        for (const int delayMs : {0, 50}) {
            SCOPED_TRACE(std::string(lead.name) + " then bytes after " + std::to_string(delayMs) + " ms");
            BridgeCompletion due;
            lead.start();
            mBridge->asyncReadUntilDelimiter('#', in(5000), recordRead(due));
            // The handler never runs inside the starting call, even when the bytes are already
            // due.
            EXPECT_EQ(0, due.calls);
            boost::thread feeder([&] {
                boost::this_thread::sleep_for(boost::chrono::milliseconds(delayMs));
                mAdapter->feed("ok#");
            });
            runCaller();
            feeder.join();
            EXPECT_EQ(1, due.calls);
            EXPECT_FALSE(due.error);
            EXPECT_EQ("ok#", due.data);
            EXPECT_EQ(boost::this_thread::get_id(), due.thread);
        }
    }
}

// Destroying the bridge before mIo runs still delivers the write's completion, but the read
// waiting to start is dropped without a handler call.
TEST_F(SerialAsyncBridgeTest, DestructionDropsAReplyWaitNotYetRun) {
    BridgeCompletion written, reply;
    mBridge->asyncWrite(std::vector<char>{'q'}, SerialAsyncIoObject::noDeadline(), recordWrite(written));
    mBridge->asyncRead(1, SerialAsyncIoObject::noDeadline(), recordRead(reply));
    mBridge.reset();
    runCaller();
    EXPECT_EQ(1, written.calls);
    EXPECT_EQ(0, reply.calls);
}

// Cancel detaches the adapter and ends the pending read with the bytes it already held. Later
// reads abort until setAdapter clears the cancel, and "cd#" waits in the adapter meanwhile.
TEST_F(SerialAsyncBridgeTest, CancelEndsAPendingReadAndRefusesLaterOnesUntilReattached) {
    BridgeCompletion pending;
    mBridge->asyncReadUntilDelimiter('#', SerialAsyncIoObject::noDeadline(), recordRead(pending));
    mAdapter->feed("ab");
    // Both bytes taken: they are the read's before it can see the cancel.
    while (mAdapter->numReceivedCharsAvailable() > 0) {
        boost::this_thread::yield();
    }
    mBridge->cancel();
    EXPECT_TRUE(mBridge->isCanceled());
    EXPECT_FALSE(mBridge->getAdapter());
    runCaller();
    EXPECT_EQ(boost::asio::error::operation_aborted, pending.error);
    EXPECT_EQ("ab", pending.data);

    mAdapter->feed("cd#");
    EXPECT_EQ(boost::asio::error::operation_aborted, readUntil('#', in(5000)).error);

    mBridge->setAdapter(mAdapter);
    EXPECT_FALSE(mBridge->isCanceled());
    BridgeCompletion resumed = readUntil('#', in(5000));
    EXPECT_FALSE(resumed.error);
    EXPECT_EQ("cd#", resumed.data);
}

// first waits on mAdapter and second on other, which keeps both workers busy; queued, on other,
// waits behind second. Destruction aborts the two running reads and drops queued without a call.
TEST_F(SerialAsyncBridgeTest, DestructionEndsPendingReadsAndDropsQueuedOnes) {
    BridgeCompletion first, second, queued;
    mBridge->asyncRead(1, SerialAsyncIoObject::noDeadline(), recordRead(first));
    waitUntilReadPending();
    // Reads of one adapter take turns; one of another adapter waits beside it.
    boost::shared_ptr<QueueSerialAdapter> other = boost::make_shared<QueueSerialAdapter>();
    mBridge->setAdapter(other);
    mBridge->asyncReadUntilDelimiter('#', SerialAsyncIoObject::noDeadline(), recordRead(second));
    while (other->pendingReceiveCalls() == 0) {
        boost::this_thread::yield();
    }
    // Both workers are busy, so this one never leaves the queue.
    mBridge->asyncRead(1, SerialAsyncIoObject::noDeadline(), recordRead(queued));
    mBridge.reset();
    // Returns only because the dropped operation gave its work token back.
    runCaller();
    EXPECT_EQ(1, first.calls);
    EXPECT_EQ(boost::asio::error::operation_aborted, first.error);
    EXPECT_EQ(1, second.calls);
    EXPECT_EQ(boost::asio::error::operation_aborted, second.error);
    EXPECT_EQ(0, queued.calls);
}

// The read started on mAdapter gets mAdapter's "ok", not the "no" fed to the newly attached
// adapter.
TEST_F(SerialAsyncBridgeTest, OperationsKeepTheAdapterTheyStartedWith) {
    BridgeCompletion pending;
    mBridge->asyncRead(2, SerialAsyncIoObject::noDeadline(), recordRead(pending));
    waitUntilReadPending();
    boost::shared_ptr<QueueSerialAdapter> other = boost::make_shared<QueueSerialAdapter>();
    mBridge->setAdapter(other);
    other->feed("no");
    mAdapter->feed("ok");
    runCaller();
    EXPECT_FALSE(pending.error);
    EXPECT_EQ("ok", pending.data);
}

// remainingNs is the time left to the deadline; expectedMs is the slice in whole milliseconds.
struct SliceCase {
    long long remainingNs;
    long expectedMs;
};

class TimeSliceTest : public ::testing::TestWithParam<SliceCase> {};

// The slice is the remaining time truncated to milliseconds, capped at 10. For example, 10999999
// ns gives 10, 9999999 ns gives 9 and 999999 ns gives 0. A past deadline gives a negative slice,
// so -3000000 ns gives -3.
TEST_P(TimeSliceTest, SliceIsAtMostTenMillisecondsAndEndsAtTheDeadline) {
    const Clock::time_point now = Clock::now();
    const Deadline deadline = now + boost::chrono::nanoseconds(GetParam().remainingNs);
    EXPECT_EQ(GetParam().expectedMs, SerialAsyncWrapper::timeSliceMs(deadline, now));
}

INSTANTIATE_TEST_SUITE_P(Deadlines, TimeSliceTest,
                         ::testing::Values(SliceCase{60000000000LL, 10}, SliceCase{11000000, 10},
                                           SliceCase{10999999, 10}, SliceCase{10999998, 10},
                                           SliceCase{9999999, 9}, SliceCase{5900000, 5}, SliceCase{999999, 0},
                                           SliceCase{0, 0}, SliceCase{-3000000, -3}));

// noDeadline always yields the full 10 ms slice.
TEST(TimeSliceNoDeadlineTest, NoDeadlineMeansFullSlices) {
    EXPECT_EQ(10, SerialAsyncWrapper::timeSliceMs(SerialAsyncIoObject::noDeadline(), Clock::now()));
}

}  // namespace
