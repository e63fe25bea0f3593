/*
 * Checks a bounded byte queue built from fixed-size blocks. append takes a send whole or refuses
 * it. A writer drains the queue by writing the buffer pieces front() gives and then calling
 * consume() with the count it wrote. The helpers fill sends with bytes that depend on their
 * position and drain the queue as a device would. The tests can then compare what left with what
 * came in: across block ends, at the bound, while pieces are held, and after the queue runs dry.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "SendQueue.h"

namespace {

const std::size_t kBlock = SendQueue::kBlockSize;
// A bound of 64 MiB, far above the largest test data of 3000 sends of 1000 bytes, so no append in
// the flow cases is refused for room.
const std::size_t kRoomy = 64 * 1024 * 1024;

// Bytes that tell their place, so that a byte out of order or lost shows.
std::string pattern(std::size_t length, std::size_t start) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte depends on its position in the whole stream, e.g. start 2 and i 0 give 262 %
        // 251 = 11, so a lost or moved byte changes the comparison.
        bytes[i] = static_cast<char>((start + i) * 131 % 251);
    }
    return bytes;
}

// Takes up to limit bytes off the front as a writer would: in the pieces front() gives.
std::string takeFront(SendQueue& queue, std::size_t limit) {
    std::string taken;
    for (const boost::asio::const_buffer& piece : queue.front()) {
        // Never negative: the loop stops as soon as taken reaches limit, so the room left stays at
        // least one while it runs; a limit of zero takes nothing and consumes zero.
        const std::size_t part = std::min(piece.size(), limit - taken.size());
        taken.append(static_cast<const char*>(piece.data()), part);
        if (taken.size() == limit) {
            break;
        }
    }
    queue.consume(taken.size());
    return taken;
}

struct FlowCase {
    const char* name;
    std::vector<std::size_t> sends;
    // What the device takes at a time.
    std::size_t written;
};

class SendQueueFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(SendQueueFlowTest, BytesLeaveInTheOrderTheyCameAcrossBlocks) {
    const FlowCase& c = GetParam();
    SendQueue queue(kRoomy);
    std::string sent;
    for (std::size_t length : c.sends) {
        // Each send's pattern starts at the count already sent, so the sends join into one
        // unbroken pattern.
        const std::string bytes = pattern(length, sent.size());
        ASSERT_TRUE(queue.append(bytes.data(), bytes.size()));
        sent += bytes;
    }
    ASSERT_EQ(sent.size(), queue.size());
    std::string out;
    while (!queue.empty()) {
        const std::size_t before = queue.size();
        out += takeFront(queue, c.written);
        // Without progress the drain loop would never end; this stops the test instead.
        ASSERT_LT(queue.size(), before) << "the front gave nothing to write";
    }
    EXPECT_TRUE(out == sent) << "the bytes came out changed or out of order";
    EXPECT_TRUE(queue.front().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SendQueueFlowTest,
    ::testing::Values(FlowCase{"SmallSendsTakenInOddAmounts", std::vector<std::size_t>(3000, 1000), 4095},
                      FlowCase{"OneSendOfSeveralBlocks", {2 * kBlock + 17}, 65536},
                      FlowCase{"SendsThatFillBlocksExactly", {kBlock, kBlock, 1}, kBlock / 3},
                      FlowCase{"SendsAcrossABlockEndTakenWhole", {kBlock - 5, 10, kBlock}, 3 * kBlock}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST(SendQueueTest, TakesASendWholeOrRefusesItAtTheBound) {
    SendQueue queue(kBlock + 10);
    const std::string first = pattern(kBlock, 0);
    ASSERT_TRUE(queue.append(first.data(), first.size()));
    // kBlock + 11 would pass the bound of kBlock + 10 by one byte, so the whole send is refused
    // and none of it is queued, as the next check shows.
    EXPECT_FALSE(queue.append(first.data(), 11));
    EXPECT_EQ(kBlock, queue.size());
    EXPECT_TRUE(queue.append(first.data(), 10));
    EXPECT_FALSE(queue.append(first.data(), 1));
    // What the device took makes room again.
    EXPECT_EQ(first.substr(0, 3), takeFront(queue, 3));
    EXPECT_TRUE(queue.append(first.data(), 3));
    EXPECT_EQ(kBlock + 10, queue.size());
}

TEST(SendQueueTest, QueuedBytesStayWhereTheyAreWhileMoreComes) {
    SendQueue queue(kRoomy);
    const std::string first = pattern(kBlock - 100, 0);
    ASSERT_TRUE(queue.append(first.data(), first.size()));
    // A write in progress holds these pieces while writers append.
    const SendQueue::Pieces held = queue.front();
    const std::string more = pattern(3 * kBlock, first.size());
    ASSERT_TRUE(queue.append(more.data(), more.size()));
    ASSERT_EQ(1u, held.size());
    // The front still begins at the same memory, so appending did not move queued bytes that a
    // pending write points to.
    EXPECT_EQ(queue.front().front().data(), held.front().data());
    EXPECT_TRUE(std::string(static_cast<const char*>(held.front().data()), held.front().size()) == first);
}

TEST(SendQueueTest, RunsDryAndFillsAgain) {
    SendQueue queue(kRoomy);
    for (std::size_t round = 0; round < 3; ++round) {
        // kBlock + round bytes spill into a second block each round, and each round then empties
        // the queue entirely.
        const std::string bytes = pattern(kBlock + round, round);
        ASSERT_TRUE(queue.append(bytes.data(), bytes.size()));
        EXPECT_TRUE(takeFront(queue, bytes.size()) == bytes);
        EXPECT_TRUE(queue.empty());
    }
    queue.append("abc", 3);
    // clear drops queued bytes without a writer taking them.
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(queue.front().empty());
}

}  // namespace
