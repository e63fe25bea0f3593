/*
 * Helpers that drive any SerialAdapter through its public calls alone, with each wait bounded. The
 * receiving loops poll getReceived in 100 ms slices until they reach a byte count, the peer's end
 * or a deadline. sendAll retries refused pieces, and waitForBuffered polls the count of buffered
 * bytes. expectTakesAtMostTheMaximumOldestFirst chains these into one check that expects the peer
 * to have sent ten digits. The parameter table is a function-local static, built on the first call
 * and shared afterwards.
 */
#include "vuk/testing/adapter/AdapterProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "vuk/testing/common/Eventually.h"

long long AdapterProbe::msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string AdapterProbe::receiveExactly(SerialAdapter& adapter, std::size_t count,
                                         std::chrono::milliseconds timeout) {
    std::vector<char> data;
    data.reserve(count);
    const Clock::time_point end = Clock::now() + timeout;
    // Each pass asks only for what is still missing, capped at 65535 because the maximum is an
    // unsigned short. For example, a count of 70000 asks for 65535 and then 4465. If the deadline
    // passes first, the bytes gathered so far are returned.
    while (data.size() < count && Clock::now() < end) {
        adapter.getReceived(
            data, static_cast<unsigned short>(std::min<std::size_t>(count - data.size(), 65535)), 100);
    }
    return std::string(data.begin(), data.end());
}

bool AdapterProbe::receiveUntilEnd(SerialAdapter& adapter, std::string& data,
                                   std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
        std::vector<char> chunk;
        // A false return means nothing came within the 100 ms slice, so the loop keeps waiting. A
        // true return with an empty chunk is taken as the peer's end. The chunk is fresh each
        // pass, so data gains only the new bytes.
        if (!adapter.getReceived(chunk, 4096, 100)) {
            continue;
        }
        if (chunk.empty()) {
            return true;
        }
        data.append(chunk.begin(), chunk.end());
    }
    return false;
}

bool AdapterProbe::sendAll(SerialAdapter& adapter, const std::string& data, std::size_t piece,
                           std::chrono::milliseconds timeout) {
    Clock::time_point end = Clock::now() + timeout;
    // The deadline moves forward after each accepted piece, so the time-out bounds one refused
    // piece, not the whole transfer; a refused piece is retried every 1 ms. For example, piece 4
    // and 10 bytes sends 4, 4, then 2.
    for (std::size_t offset = 0; offset < data.size();) {
        const std::size_t count = std::min(piece, data.size() - offset);
        if (adapter.send(std::vector<char>(data.begin() + offset, data.begin() + offset + count))) {
            offset += count;
            end = Clock::now() + timeout;
        } else if (Clock::now() > end) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

bool AdapterProbe::waitForBuffered(SerialAdapter& adapter, int count) {
    // The result of eventually is ignored and the equality check decides. Because it waits only
    // for at least count, more bytes than expected fail at once instead of being waited on.
    eventually([&] { return adapter.numReceivedCharsAvailable() >= count; }, std::chrono::seconds(10),
               std::chrono::milliseconds(1));
    return adapter.numReceivedCharsAvailable() == count;
}

void AdapterProbe::expectTakesAtMostTheMaximumOldestFirst(SerialAdapter& adapter) {
    // The pre-filled '>' shows that getReceived appends rather than replaces: asking for 4 leaves
    // ">0123", with 6 of the 10 still buffered.
    ASSERT_TRUE(waitForBuffered(adapter, 10));
    std::vector<char> data{'>'};
    EXPECT_TRUE(adapter.getReceived(data, 4, 1000));
    EXPECT_EQ(">0123", std::string(data.begin(), data.end()));
    EXPECT_EQ(6, adapter.numReceivedCharsAvailable());
    // A maximum of 0 answers at once and takes nothing.
    EXPECT_TRUE(adapter.getReceived(data, 0, 60000));
    EXPECT_EQ(5u, data.size());
    EXPECT_EQ("456789", receiveExactly(adapter, 6));
    const Clock::time_point start = Clock::now();
    // With the buffer empty, a maximum of 0 is expected to return false. The 30000 ms bound only
    // checks that the call did not wait out the 60000 ms time-out.
    EXPECT_FALSE(adapter.getReceived(data, 0, 60000));
    EXPECT_LT(msSince(start), 30000);
}

const std::vector<AdapterProbe::ParameterCase>& AdapterProbe::connectTimeoutCases() {
    // Values expected to be accepted are decimals with an optional plus, from 1 up to 2147483647.
    // Zero, negatives, non-digits, a leading space, a suffix, hex, 2147483648, an overflowing
    // value, a differently cased name and the is_server entry are all expected to be rejected.
    static const std::vector<ParameterCase> cases = {
        {"connect_timeout_ms", "1000", true},        {"connect_timeout_ms", "+250", true},
        {"connect_timeout_ms", "2147483647", true},  {"connect_timeout_ms", "0", false},
        {"connect_timeout_ms", "-5", false},         {"connect_timeout_ms", "abc", false},
        {"connect_timeout_ms", "", false},           {"connect_timeout_ms", " 5", false},
        {"connect_timeout_ms", "5ms", false},        {"connect_timeout_ms", "0x10", false},
        {"connect_timeout_ms", "2147483648", false}, {"connect_timeout_ms", "99999999999", false},
        {"Connect_Timeout_Ms", "1000", false},       {"is_server", "1", false}};
    return cases;
}
