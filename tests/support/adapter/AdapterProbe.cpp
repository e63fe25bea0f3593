#include "vuk/testing/adapter/AdapterProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

long long AdapterProbe::msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string AdapterProbe::receiveExactly(SerialAdapter& adapter, std::size_t count,
                                         std::chrono::milliseconds timeout) {
    std::vector<char> data;
    data.reserve(count);
    const Clock::time_point end = Clock::now() + timeout;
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
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (adapter.numReceivedCharsAvailable() < count && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return adapter.numReceivedCharsAvailable() == count;
}

void AdapterProbe::expectTakesAtMostTheMaximumOldestFirst(SerialAdapter& adapter) {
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
    EXPECT_FALSE(adapter.getReceived(data, 0, 60000));
    EXPECT_LT(msSince(start), 30000);
}
