/*
 * Checks that ExtModeRequestFramer cuts a byte stream into whole requests however the bytes
 * arrive, and that it refuses bad heads. Each test feeds bytes with append, then calls next until
 * it stops returning Complete. Each Complete hands out one request whose data equals the bytes of
 * one request that was sent. NeedMore means the bytes so far end partway through a request. The
 * other results leave no request and set failedValue. Requests are built from 32-bit words in host
 * byte order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ExtModeMessage.h"
#include "ExtModeRequestFramer.h"

namespace {

using Result = ExtModeRequestFramer::Result;

// Lays each value out as four bytes in host byte order, so ints({2, 0}) is 8 bytes.
std::vector<char> ints(std::initializer_list<std::uint32_t> values) {
    std::vector<char> bytes(values.size() * 4);
    std::size_t offset = 0;
    for (std::uint32_t v : values) {
        std::memcpy(bytes.data() + offset, &v, 4);
        offset += 4;
    }
    return bytes;
}

// A 36-byte head whose last word is a count n of 4-byte items; the framer then expects 36 + 4 n
// bytes in all, so scopeHead(3) still needs 12 more.
std::vector<char> scopeHead(std::uint32_t n) { return ints({1, 7, 0, 0, 0, 0, 10, 1, n}); }

// Requests of every framed kind, back to back.
std::vector<std::vector<char>> sampleRequests() {
    // A complete scope request: the head for 3 followed by its three items, 48 bytes.
    std::vector<char> scope = scopeHead(3);
    const std::vector<char> signals = ints({4, 5, 6});
    scope.insert(scope.end(), signals.begin(), signals.end());
    std::vector<char> values = ints({2, 2});
    // A values request with count 2 takes 8 bytes per item, so 8 + 16 = 24 bytes; the filler
    // byte's value does not matter to framing.
    values.resize(values.size() + 16, '\x3f');
    // All six requests come to 4 + 36 + 48 + 8 + 24 + 4 = 124 bytes, so a chunk of 512 hands over
    // the whole stream in one append.
    return {ints({0}), scopeHead(0), scope, ints({2, 0}), values, ints({0})};
}

// Appends the stream chunk by chunk, with the last chunk shorter when chunk does not divide the
// size, and collects every request completed along the way.
std::vector<std::vector<char>> frame(ExtModeRequestFramer& framer, const std::vector<char>& stream,
                                     std::size_t chunk) {
    std::vector<std::vector<char>> found;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        framer.append(stream.data() + offset, std::min(chunk, stream.size() - offset));
        std::shared_ptr<ExtModeMessage> request;
        Result result;
        // One chunk can finish several requests, so next is called until it stops returning
        // Complete.
        while ((result = framer.next(request)) == Result::Complete) {
            found.push_back(request->data());
        }
        // For a well-formed stream every chunk must end in NeedMore; any other result would mean
        // the stream was refused.
        EXPECT_EQ(result, Result::NeedMore);
    }
    return found;
}

class ExtModeRequestFraming : public testing::TestWithParam<std::size_t> {};

TEST_P(ExtModeRequestFraming, FindsEveryRequestHoweverTheBytesAreSplit) {
    const auto requests = sampleRequests();
    std::vector<char> stream;
    for (const auto& r : requests) {
        stream.insert(stream.end(), r.begin(), r.end());
    }
    ExtModeRequestFramer framer;
    EXPECT_EQ(frame(framer, stream, GetParam()), requests);
}

// Sizes 1 to 7 split words and heads at many offsets, 35 and 37 lie on either side of the 36-byte
// head, and 512 is larger than the stream.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, ExtModeRequestFraming, testing::Values(1, 2, 3, 5, 7, 35, 37, 512));

// One bad request, the result next must give for it, and the code or length that failedValue must
// then report, held in 64 bits.
struct Refusal {
    const char* name;
    std::vector<char> bytes;
    Result result;
    std::uint64_t value;
};

class ExtModeRequestRefusal : public testing::TestWithParam<Refusal> {};

// A refusal hands out no request, and failedValue carries the number without truncation.
TEST_P(ExtModeRequestRefusal, ReportsTheCodeOrTheLengthWithoutWrapping) {
    ExtModeRequestFramer framer;
    framer.append(GetParam().bytes.data(), GetParam().bytes.size());
    std::shared_ptr<ExtModeMessage> request;
    EXPECT_EQ(framer.next(request), GetParam().result);
    EXPECT_EQ(framer.failedValue(), GetParam().value);
    EXPECT_FALSE(request);
}

// Worked lengths: 36 + 4 × 16777208 = 67108868 is four past the largest accepted length. 36 + 4 ×
// 0x40000001 and 8 + 8 × 0x20000001 exceed 2^32 and would wrap to 40 and 16 in 32 bits. The code
// 0xFFFFFFFF is reported unsigned, not as -1.
INSTANTIATE_TEST_SUITE_P(
    Requests, ExtModeRequestRefusal,
    testing::Values(Refusal{"UnknownCode7", ints({7, 0}), Result::UnknownCode, 7},
                    Refusal{"NegativeCode", ints({0xFFFFFFFFu}), Result::UnknownCode, 4294967295u},
                    Refusal{"ScopeOneTooLong", scopeHead(16777208), Result::ImplausibleLength, 67108868u},
                    Refusal{"ScopeCountWouldWrap", scopeHead(0x40000001), Result::ImplausibleLength,
                            36u + 4ull * 0x40000001},
                    Refusal{"ValuesCountWouldWrap", ints({2, 0x20000001}), Result::ImplausibleLength,
                            8u + 8ull * 0x20000001},
                    Refusal{"ValuesMaximumCount", ints({2, 0xFFFFFFFFu}), Result::ImplausibleLength,
                            8u + 8u * 0xFFFFFFFFull}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(ExtModeRequestFramer, AcceptsARequestOfExactlyTheLimitOnceComplete) {
    ExtModeRequestFramer framer;
    // 36 + 4 × 16777207 = 67108864 bytes. Every byte but the last must give NeedMore rather than a
    // refusal, and the last byte completes the request.
    std::vector<char> request = scopeHead(16777207);
    request.resize(ExtModeRequestFramer::kMaxRequestLength, '\x01');
    std::shared_ptr<ExtModeMessage> found;
    framer.append(request.data(), request.size() - 1);
    EXPECT_EQ(framer.next(found), Result::NeedMore);
    framer.append(request.data() + request.size() - 1, 1);
    ASSERT_EQ(framer.next(found), Result::Complete);
    EXPECT_EQ(found->available(), request.size());
}

TEST(ExtModeRequestFramer, ResetDropsAPartialRequest) {
    ExtModeRequestFramer framer;
    const std::vector<char> partial = scopeHead(2);
    framer.append(partial.data(), partial.size());
    std::shared_ptr<ExtModeMessage> found;
    EXPECT_EQ(framer.next(found), Result::NeedMore);
    // scopeHead(2) declares 44 bytes but only 36 arrive. Reset must drop them; otherwise the
    // following 4-byte request would be read as the scope request's missing items.
    framer.reset();
    const std::vector<char> empty = ints({0});
    framer.append(empty.data(), empty.size());
    ASSERT_EQ(framer.next(found), Result::Complete);
    EXPECT_EQ(found->data(), empty);
}

}  // namespace
