/*
 * Tests BlockingBufferWithTimeout<T, N>, a bounded buffer whose push and pop take a timeout in
 * milliseconds. The tests check that a full buffer refuses at once and keeps its order, that pop
 * waits out its timeout on an empty buffer, that a zero timeout does not sleep, that an element
 * crosses threads, and that clear empties the buffer.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "vuk/common/BlockingBufferWithTimeout.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(BlockingBufferWithTimeout, RefusesWhenFullWithoutWaitingAndKeepsOrder) {
    BlockingBufferWithTimeout<int, 3> buffer;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(buffer.push(i, 0));
    }
    const auto before = Clock::now();
    // Had push waited on the full buffer it would take 60 s; the 30 s bound below shows it
    // returned without waiting, and the size stays 3.
    EXPECT_FALSE(buffer.push(4, 60000));
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(buffer.size(), 3u);
    int value = 0;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(buffer.pop(value, 0));
        EXPECT_EQ(value, i);
    }
    EXPECT_FALSE(buffer.pop(value, 0));
}

TEST(BlockingBufferWithTimeout, PopWaitsForTheTimeOut) {
    BlockingBufferWithTimeout<short, 1024> buffer;
    short value = 0;
    const auto before = Clock::now();
    EXPECT_FALSE(buffer.pop(value, 50));
    EXPECT_GE(Clock::now() - before, milliseconds(50));
}

// Waiting on the condition, even with a deadline already past, puts the thread
// to sleep: a voluntary context switch each time.
TEST(BlockingBufferWithTimeout, PopWithTimeOutZeroNeverWaits) {
    BlockingBufferWithTimeout<int, 4> buffer;
    rusage before{};
    // RUSAGE_THREAD counts only this thread's voluntary context switches. If each of the 100 pops
    // slept once, there would be about 100 switches; the test requires fewer than 10.
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    int value = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(buffer.pop(value, 0));
    }
    rusage after{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 10);
}

TEST(BlockingBufferWithTimeout, PopTakesAnElementPushedByAnotherThread) {
    BlockingBufferWithTimeout<char, 1024> buffer;
    // The writer may push before or after pop starts waiting; pop's 60 s timeout covers either
    // order.
    std::thread writer([&buffer] { buffer.push('x', 0); });
    char value = 0;
    EXPECT_TRUE(buffer.pop(value, 60000));
    EXPECT_EQ(value, 'x');
    writer.join();
}

TEST(BlockingBufferWithTimeout, ClearDiscardsEverything) {
    BlockingBufferWithTimeout<int, 4> buffer;
    buffer.push(1, 0);
    buffer.push(2, 0);
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.push(3, 0));
}

}  // namespace
