/*
 * Runs from a place where the socket plug-in cannot be loaded and checks how SerialAdapterFactory
 * fails. Nothing is printed to stdout, getLastError holds a two-part reason, and the caller still
 * gets a NullSerialAdapter rather than an empty pointer. NullSerialAdapter's operations are also
 * checked directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuk/gdb/transport/NullSerialAdapter.h"
#include "vuk/gdb/transport/SerialAdapterFactory.h"

namespace {

// This executable lives where no plug-in can be found through its run path.

// The factory prints nothing itself: the reason is its last error, for the caller to show.
boost::shared_ptr<SerialAdapter> requestReportingWhy(int type, std::string& reason) {
    ::testing::internal::CaptureStdout();
    // stdout is captured around the request so the test can show that the factory itself wrote
    // nothing to it.
    boost::shared_ptr<SerialAdapter> adapter = SerialAdapterFactory::getInstance(type, "localhost:3334");
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    reason = SerialAdapterFactory::getLastError();
    return adapter;
}

// The reason's first line must name the library exactly. The rest is a single line starting with
// "Error: ", mentioning the library again and ending in a space.
void expectLoadFailureLines(const std::string& reason, const std::string& library) {
    const std::string first = "Unable to load adapter DLL: " + library + "\n";
    // ASSERT stops this helper on mismatch, so the checks on the second part never run against
    // unrelated text.
    ASSERT_EQ(first, reason.substr(0, first.size()));
    const std::string second = reason.substr(first.size());
    EXPECT_EQ("Error: ", second.substr(0, 7));
    EXPECT_NE(std::string::npos, second.find(library));
    EXPECT_EQ(std::string::npos, second.find('\n'));
    EXPECT_EQ(' ', second.back());
}

TEST(SerialAdapterFactoryMissingPluginTest, EveryRequestReportsTheMissingLibraryAndGetsANullAdapter) {
    // A second request must report the same failure, so a failed load is not remembered and
    // skipped on later requests.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string reason;
        boost::shared_ptr<SerialAdapter> adapter = requestReportingWhy(2, reason);
        expectLoadFailureLines(reason, "libVukSocketSerial.so");
        // Non-empty but a NullSerialAdapter, so callers can use the result without a null check.
        ASSERT_TRUE(adapter);
        EXPECT_NE(nullptr, dynamic_cast<NullSerialAdapter*>(adapter.get()));
        EXPECT_FALSE(adapter->open());
        EXPECT_EQ("", adapter->getName());
    }
}

TEST(SerialAdapterFactoryMissingPluginTest, UnknownTypeGetsANullAdapter) {
    std::string reason;
    boost::shared_ptr<SerialAdapter> adapter = requestReportingWhy(7, reason);
    // Type 7 has no library name, yet the reason still starts the same way.
    EXPECT_EQ("Unable to", reason.substr(0, 9));
    EXPECT_NE(nullptr, dynamic_cast<NullSerialAdapter*>(adapter.get()));
}

TEST(SerialAdapterFactoryMissingPluginTest, ChannelNamesOfAMissingLibraryAreNone) {
    std::string name = "unchanged";
    ::testing::internal::CaptureStdout();
    // Whatever these calls print is captured and discarded; only the 0 results and the unchanged
    // name are checked.
    EXPECT_EQ(0, SerialAdapterFactory::getFirstChannelName(0, name));
    EXPECT_EQ(0, SerialAdapterFactory::getNextChannelName(1, name));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("unchanged", name);
}

TEST(NullSerialAdapterTest, EveryOperationFailsHarmlessly) {
    // Allocated with new because destroy is the release path for adapters.
    NullSerialAdapter* adapter = new NullSerialAdapter();
    std::vector<char> data{'k'};
    EXPECT_FALSE(adapter->getReceived(data, 10, 1000));
    EXPECT_FALSE(adapter->getSent(data, 10, 1000));
    // The failed getSent left the caller's vector untouched.
    EXPECT_EQ(1u, data.size());
    EXPECT_FALSE(adapter->send(data));
    EXPECT_EQ(0, adapter->numReceivedCharsAvailable());
    EXPECT_EQ(0, adapter->getErrorCode());
    std::string text = "old";
    int detail = 3;
    adapter->getErrorDescription(1, text, &detail);
    EXPECT_EQ("", text);
    EXPECT_EQ(0, detail);
    EXPECT_EQ("", adapter->getName());
    EXPECT_FALSE(adapter->setParameter("connect_timeout_ms", "100"));
    EXPECT_FALSE(adapter->setBaudRate(9600));
    EXPECT_FALSE(adapter->setParameters(9600, 8, 0, SerialAdapter::ParityEven));
    EXPECT_FALSE(adapter->open());
    adapter->close();
    EXPECT_EQ(0, adapter->getState());
    adapter->destroy();
}

}  // namespace
