/*
 * Tests logging across a plug-in boundary. The fixture loads the test plug-in with dlopen and
 * looks up setLogger, emitTestLine and VukDllLog. The tests check that lines reach an installed
 * sink, vanish without one, and that a throwing sink is reported on stdout while later lines still
 * reach it. The Logging tests cover the string stream and the loader's provider, which writes
 * nothing.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vuk/common/Logging.h"
#include "vuk/common/LoggingProviderInst.h"
#include "vuk/common/SerialAdapterPlugin.h"

namespace {

typedef void (*EmitFn)(const char*, int);
typedef std::tuple<int, std::string, std::string> Line;

class LoggingBridge : public ::testing::Test {
protected:
    void SetUp() override {
        mHandle = dlopen(TEST_LOG_PLUGIN, RTLD_LAZY);
        ASSERT_NE(mHandle, nullptr) << dlerror();
        mSetLogger = reinterpret_cast<SetLoggerFn>(dlsym(mHandle, "setLogger"));
        mEmit = reinterpret_cast<EmitFn>(dlsym(mHandle, "emitTestLine"));
        ASSERT_NE(mSetLogger, nullptr);
        ASSERT_NE(mEmit, nullptr);
        ASSERT_NE(dlsym(mHandle, "VukDllLog"), nullptr);
    }
    void TearDown() override {
        if (mHandle) {
            // Installs an empty LogSink before unloading, so a lambda that captured a finished
            // test's locals is not left installed for the next test.
            mSetLogger(LogSink());
            dlclose(mHandle);
        }
    }

    void* mHandle = nullptr;
    SetLoggerFn mSetLogger = nullptr;
    EmitFn mEmit = nullptr;
};

TEST_F(LoggingBridge, PluginLinesReachTheInstalledSink) {
    std::vector<Line> lines;
    mSetLogger([&lines](LoggingProvider::SeverityLevel level, std::string text, std::string second) {
        lines.emplace_back(level, text, second);
    });
    mEmit("a", 5);
    // emitTestLine streams the text and then the number into one Logging. So "a" and 5 give "a5",
    // while an empty text and 0 still give a line, "0", both at level 0 with an empty second text.
    mEmit("", 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Line(0, "a5", ""));
    EXPECT_EQ(lines[1], Line(0, "0", ""));
}

TEST_F(LoggingBridge, WithoutSinkLinesAreDropped) {
    testing::internal::CaptureStdout();
    mEmit("dropped", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LoggingBridge, ThrowingSinkIsReportedAndThePluginKeepsWorking) {
    int calls = 0;
    mSetLogger([&calls](LoggingProvider::SeverityLevel, std::string, std::string) {
        ++calls;
        throw std::runtime_error("sink failed");
    });
    testing::internal::CaptureStdout();
    mEmit("x", 1);
    mEmit("y", 2);
    // Each throw from the sink comes out as the ~Logging message, once per line. The count of 2
    // shows the sink was still called for the line after the first throw.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Exception in destructor ~Logging.\nException in destructor ~Logging.\n");
    EXPECT_EQ(calls, 2);
}

TEST(Logging, InsertionsChainThroughAStringStream) {
    Logging line;
    line << "a" << 5u << "b";
    EXPECT_EQ(line.text(), "a5b");
    Logging empty;
    EXPECT_EQ(empty.text(), "");
}

TEST(Logging, LoaderProviderDiscardsEverything) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    { Logging() << "discarded " << 42; }
    // The loader's own provider, reached through logFromDll, discards a plug-in's line as well.
    LoggingProviderInst::logFromDll(LoggingProvider::Normal, "from a plug-in", "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
