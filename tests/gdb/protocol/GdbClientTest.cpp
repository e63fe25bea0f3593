// GdbClient over the real socket plug-in against the simulated GDB server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vuk/gdb/protocol/GdbClient.h"
#include "vuk/testing/common/Eventually.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

// The simulated target's memory used for reads and writes.
const std::uint32_t kRam = 0x20000000;

// The client is given host:port for the simulator's listening port.
std::string connection(const GdbServerSim& sim) { return "127.0.0.1:" + std::to_string(sim.port()); }

// A target that stops as soon as it is continued.
GdbSimOptions stoppingAtOnce() {
    GdbSimOptions options;
    // A delay of zero makes the stop reply follow at once.
    options.stopReplyDelayMs = 0;
    return options;
}

struct ByteOrderCase {
    bool littleEndian;
    // Expected "P" packet for writing 0x123 to register 15 (0x0f).
    std::string registerWrite;
    // The bytes 01 02 03 04 read as 16-bit values, e.g. 0x0201 when little-endian.
    std::vector<std::uint16_t> halves;
    std::vector<std::uint32_t> words;
    // Expected last packet, writing the word 0x11223344 as four target-order bytes.
    std::string wordWrite;
};

class GdbClientByteOrder : public ::testing::TestWithParam<ByteOrderCase> {};

TEST_P(GdbClientByteOrder, ValuesMeetTheWireInTargetOrder) {
    const ByteOrderCase& c = GetParam();
    GdbServerSim sim;
    sim.start();
    ASSERT_TRUE(sim.target().write(kRam, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    GdbClient client(connection(sim), c.littleEndian, 1);
    ASSERT_TRUE(client.open());

    // The value must reach the wire in target byte order, as registerWrite records.
    ASSERT_TRUE(client.writeRegister(15, 0x123));
    std::uint32_t value = 0;
    ASSERT_TRUE(client.readRegister(15, value));
    EXPECT_EQ(value, 0x123u);

    std::vector<std::uint16_t> halves;
    // The count is in elements: 2 halves are 4 bytes, 2 words are 8 bytes.
    ASSERT_TRUE(client.readMemory(kRam, 2, halves));
    EXPECT_EQ(halves, c.halves);
    std::vector<std::uint32_t> words;
    ASSERT_TRUE(client.readMemory(kRam, 2, words));
    EXPECT_EQ(words, c.words);
    ASSERT_TRUE(client.writeMemory(kRam, std::vector<std::uint32_t>{0x11223344}));
    client.close();

    const std::vector<std::string> packets = sim.packets();
    EXPECT_NE(std::find(packets.begin(), packets.end(), c.registerWrite), packets.end());
    // The memory write is expected as the last packet the simulator recorded.
    EXPECT_EQ(packets.back(), c.wordWrite);
}

INSTANTIATE_TEST_SUITE_P(Orders, GdbClientByteOrder,
                         ::testing::Values(ByteOrderCase{true,
                                                         "P0f=23010000",
                                                         {0x0201, 0x0403},
                                                         {0x04030201, 0x08070605},
                                                         "M20000000,00000004:44332211"},
                                           ByteOrderCase{false,
                                                         "P0f=00000123",
                                                         {0x0102, 0x0304},
                                                         {0x01020304, 0x05060708},
                                                         "M20000000,00000004:11223344"}));

TEST(GdbClient, StopReplyThatComesAtOnceEndsTheRunningState) {
    GdbServerSim sim(stoppingAtOnce());
    sim.start();
    GdbClient client(connection(sim), true, 1);
    ASSERT_TRUE(client.open());
    // Starting the target is expected to succeed; the stop reply ends the running state.
    ASSERT_TRUE(client.asyncCont());
    // Polls until the running state is over.
    EXPECT_TRUE(eventually([&] { return !client.isRunning(); }));
    // Back on the main connection.
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(client.readMemory(kRam, 4, bytes));
    // Stopped at once, the client never needed a second connection.
    EXPECT_EQ(sim.connectionCount(), 1u);
}

// The caller's thread serves requests while the target is stopped and an I/O
// thread while it runs: both hand over cleanly, run after run and session
// after session.
TEST(GdbClient, RunsAndSessionsFollowEachOther) {
    GdbServerSim sim(stoppingAtOnce());
    sim.start();
    GdbClient client(connection(sim), true, 1);
    // Two sessions of two runs each, on one client.
    for (int session = 0; session < 2; ++session) {
        ASSERT_TRUE(client.open());
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(client.asyncCont());
            EXPECT_TRUE(eventually([&] { return !client.isRunning(); }));
            std::vector<std::uint8_t> bytes;
            EXPECT_TRUE(client.readMemory(kRam, 4, bytes));
        }
        client.close();
    }
    // One connection per session: no run opened another.
    EXPECT_EQ(sim.connectionCount(), 2u);
}

TEST(GdbClient, WhileRunningRequestsUseASecondConnectionAndCloseEndsTheWait) {
    GdbServerSim sim;  // never reports a stop
    sim.start();
    GdbClient client(connection(sim), true, 1);
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.asyncCont());
    EXPECT_TRUE(client.isRunning());
    std::vector<std::uint8_t> bytes;
    // While the target runs, the read is still served; the simulator shows it came over a second
    // connection.
    EXPECT_TRUE(client.readMemory(kRam, 4, bytes));
    EXPECT_EQ(bytes.size(), 4u);
    EXPECT_EQ(sim.connectionCount(), 2u);
    // Reading does not end the run.
    EXPECT_TRUE(client.isRunning());
    client.close();
    // Closing ends the running state even though no stop reply came.
    EXPECT_FALSE(client.isRunning());
    // Both connections must be closed by the client within 10 seconds.
    EXPECT_TRUE(sim.waitForDisconnects(2, std::chrono::seconds(10)));
}

TEST(GdbClient, UnansweredNegotiationLeavesTheClientClosed) {
    GdbSimOptions options;
    // An empty reply to qSupported makes negotiation fail during open.
    options.faults.push_back({"qSupported", GdbSimFault::EmptyReply});
    GdbServerSim sim(options);
    sim.start();
    GdbClient client(connection(sim), true, 1);
    EXPECT_FALSE(client.open());
    EXPECT_TRUE(sim.waitForDisconnects(1, std::chrono::seconds(10)));
    // Refused at once: no I/O thread would ever complete the request.
    std::vector<std::uint8_t> bytes;
    // After the failed open, a read must fail without a new connection being made.
    EXPECT_FALSE(client.readMemory(kRam, 4, bytes));
    EXPECT_EQ(sim.connectionCount(), 1u);
}

}  // namespace
