/*
 * Drives the library's XMS_ functions and ExtModeSocketServer over loopback, with a TalvoClient on
 * TALVO's side. The XmsServer fixture obtains a handle and starts its server on a free port with
 * XmsRecorder's callback; afterwards it stops and releases the handle. Tests send requests in
 * TALVO's binary layout and take the JSON texts the callback received from the recorder. They
 * answer with XMS_send or XMS_sendScopeData and read the bytes TALVO would receive. Some tests
 * block the I/O thread inside the callback to fill the send queue, or capture standard output to
 * check what the server prints.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ExtModeMessage.h"
#include "ExtModeSocketServer.h"
#include "ReturnDeadline.h"
#include "StdoutCapture.h"
#include "XmsRecorder.h"
#include "vuk/extmode/vuk_extmode_server.h"
#include "vuk/testing/common/Loopback.h"
#include "vuk/testing/talvo/TalvoClient.h"
#include "vuk/testing/talvo/TalvoMessages.h"

namespace {

using std::chrono::milliseconds;

// Arrives at TALVO as two little-endian 32-bit words, 5 then 3, as expectErrorCode3Reaches checks.
const char* const kErrorCode3 = R"({"Command":5,"ErrorCode":3})";

// Narrows each value to one byte; only values 0 to 127 are passed.
std::vector<char> bytesOf(std::initializer_list<int> values) {
    std::vector<char> bytes;
    for (int v : values) {
        bytes.push_back(static_cast<char>(v));
    }
    return bytes;
}

// On the wire this is an 8-byte head plus length bytes, as the size checks against 8 + 64 KiB and
// 1 MiB show.
std::string errorMessageJson(std::size_t length) {
    return R"({"Command":6,"ErrorMessage":")" + std::string(length, 'a') + "\"}";
}

std::string errorCodeJson(int code) { return R"({"Command":5,"ErrorCode":)" + std::to_string(code) + "}"; }

class XmsServer : public testing::Test {
protected:
    // Each test starts with an empty recorder and a running server on its own handle; a failed
    // ASSERT here skips the test body.
    void SetUp() override {
        recorder().reset();
        mHandle = XMS_obtainHandle();
        ASSERT_GT(mHandle, 0);
        mPort = startOnFreePort(mHandle);
        ASSERT_NE(mPort, 0);
    }

    // Stops before releasing; several tests have already stopped the server, and a second stop is
    // accepted.
    void TearDown() override {
        XMS_stop(mHandle);
        XMS_releaseHandle(mHandle);
        recorder().reset();
    }

    static XmsRecorder& recorder() { return XmsRecorder::instance(); }

    // Connects and waits until the server has taken the connection.
    void connectServed(TalvoClient& talvo) {
        ASSERT_TRUE(talvo.connect(mPort));
        ASSERT_TRUE(talvo.send(TalvoMessages::emptyRequest()));
        // The callback text proves that the server has accepted and read from this client; a
        // successful connect alone does not, as a second waiting client shows.
        ASSERT_EQ(recorder().next(), R"({"Command":0})");
    }

    // The host replies with error code 3 and the client receives it in TALVO's layout.
    void expectErrorCode3Reaches(TalvoClient& talvo) {
        ASSERT_EQ(XMS_send(mHandle, kErrorCode3), 0);
        std::vector<char> reply;
        ASSERT_TRUE(talvo.read(reply, 8));
        EXPECT_EQ(reply, bytesOf({5, 0, 0, 0, 3, 0, 0, 0}));
    }

    // Has the I/O thread wait in the callback of the next request, taking
    // nothing out of the send buffer, until the promise returned is kept.
    std::promise<void> holdIoThread(TalvoClient& talvo) {
        std::promise<void> release;
        // A shared future is used because std::function needs a copyable callable and std::future
        // is move-only.
        std::shared_future<void> released = release.get_future().share();
        recorder().onCall([released](const std::string&) { released.wait(); });
        EXPECT_TRUE(talvo.send(TalvoMessages::emptyRequest()));
        // The recorder queues the text before running the action, so this returns while the I/O
        // thread is still blocked in the action.
        EXPECT_EQ(recorder().next(), R"({"Command":0})");
        return release;
    }

    int mHandle = 0;
    unsigned short mPort = 0;
};

TEST_F(XmsServer, RelaysARequestAndTheHostsReply) {
    TalvoClient talvo;
    connectServed(talvo);
    expectErrorCode3Reaches(talvo);
    talvo.close();
    // Closing the connection makes the server pass "{}" to the callback.
    EXPECT_EQ(recorder().next(), "{}");
}

// The reply TalvoMessages::scopeDataReplyTo lays out, as a host hands it over.
struct ScopeReply {
    std::vector<int> signals;
    std::vector<float> samples;

    explicit ScopeReply(const TalvoMessages::Scope& scope)
        : signals(scope.signals.begin(), scope.signals.end()) {
        for (std::size_t k = 0; k < scope.signals.size() * static_cast<std::size_t>(scope.numSamples); ++k) {
            // Sample k is k + 0.25, which a float holds exactly at these sizes, so json can print
            // it as k followed by ".25".
            samples.push_back(static_cast<float>(k) + 0.25f);
        }
    }

    std::string json(int transactionId) const {
        // NumSamples is the total number of samples, signals times samples per signal: 0 for no
        // signals and 800 for eight.
        std::string text = R"({"Command":4,"TransactionId":)" + std::to_string(transactionId) +
                           R"(,"ErrorCode":0,"NumSamples":)" + std::to_string(samples.size()) +
                           R"(,"SampleTime":0.5,"Signals":[)";
        for (std::size_t i = 0; i < signals.size(); ++i) {
            text += (i ? "," : "") + std::to_string(signals[i]);
        }
        text += R"(],"Samples":[)";
        for (std::size_t k = 0; k < samples.size(); ++k) {
            text += (k ? "," : "") + std::to_string(k) + ".25";
        }
        return text + "]}";
    }

    int sendBinary(int handle, int transactionId) const {
        // Passes error code 0 and sample time 0.5, the same values json writes, so both paths must
        // give identical bytes.
        return XMS_sendScopeData(handle, transactionId, 0, 0.5f, signals.data(),
                                 static_cast<int>(signals.size()), samples.data(),
                                 static_cast<int>(samples.size()));
    }
};

class XmsScopeData : public XmsServer, public testing::WithParamInterface<std::vector<std::int32_t>> {};

// Arrays and JSON text put the same bytes on the wire, in TALVO's layout.
TEST_P(XmsScopeData, ArraysAndJsonTextReachTalvoAsTheSameBytes) {
    TalvoMessages::Scope scope;
    scope.transactionId = 9;
    scope.numSamples = 100;
    scope.signals = GetParam();
    const ScopeReply reply(scope);
    const std::vector<char> expected = TalvoMessages::scopeDataReplyTo(scope);
    TalvoClient talvo;
    connectServed(talvo);
    ASSERT_EQ(XMS_send(mHandle, reply.json(9).c_str()), 0);
    ASSERT_EQ(reply.sendBinary(mHandle, 9), 0);
    // Both replies were queued before any read, so they arrive in the order they were accepted:
    // the JSON one first.
    for (const char* path : {"XMS_send", "XMS_sendScopeData"}) {
        std::vector<char> received;
        ASSERT_TRUE(talvo.read(received, expected.size())) << path;
        EXPECT_EQ(received, expected) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, XmsScopeData,
                         testing::Values(std::vector<std::int32_t>{}, std::vector<std::int32_t>{4},
                                         std::vector<std::int32_t>{0, 3, 7, 12, 40, 41, 63, 1000}));

TEST_F(XmsServer, ScopeDataWithBadArraysIsRefusedAndTheServerGoesOn) {
    TalvoClient talvo;
    connectServed(talvo);
    const int signals[] = {1, 2};
    const float samples[] = {0.5f, 1.5f};
    // A negative count, a null array with a positive count, and an unknown handle each return 1.
    // The ErrorCode 3 reply afterwards shows that the connection still serves.
    EXPECT_EQ(XMS_sendScopeData(mHandle, 1, 0, 0.5f, signals, -1, samples, 2), 1);
    EXPECT_EQ(XMS_sendScopeData(mHandle, 1, 0, 0.5f, nullptr, 2, samples, 2), 1);
    EXPECT_EQ(XMS_sendScopeData(mHandle, 1, 0, 0.5f, signals, 2, samples, -2), 1);
    EXPECT_EQ(XMS_sendScopeData(mHandle, 1, 0, 0.5f, signals, 2, nullptr, 2), 1);
    EXPECT_EQ(XMS_sendScopeData(mHandle + 1000, 1, 0, 0.5f, signals, 2, samples, 2), 1);
    expectErrorCode3Reaches(talvo);
}

class XmsServerFraming : public XmsServer, public testing::WithParamInterface<std::size_t> {};

TEST_P(XmsServerFraming, HandsRequestsOverInOrderHoweverTheBytesAreSplit) {
    TalvoMessages::Scope scope;
    scope.transactionId = 3;
    scope.triggerValue = 0.5f;
    scope.numSamples = 10;
    const std::vector<char> empty = TalvoMessages::emptyRequest();
    const std::vector<char> noSignals = TalvoMessages::scopeRequest(scope);
    scope.signals = {3, 7};
    const std::vector<char> twoSignals = TalvoMessages::scopeRequest(scope);
    std::vector<char> stream;
    for (const auto& part : {empty, noSignals, twoSignals, TalvoMessages::valuesRequest({}),
                             TalvoMessages::valuesRequest({0.25, -1.0}), empty}) {
        stream.insert(stream.end(), part.begin(), part.end());
    }
    TalvoClient talvo;
    ASSERT_TRUE(talvo.connect(mPort));
    // Sends the six requests as one stream cut into pieces of the given size; the callback must
    // still see each request whole and in order.
    ASSERT_TRUE(talvo.sendChunked(stream, {GetParam()}));
    const std::string scopeHead =
        R"({"Command":1,"TransactionId":3,"TriggerChannel":-1,"TriggerEdge":0,"TriggerValue":0.5,)"
        R"("TriggerDelay":0,"NumSamples":10,"DecimationPeriod":1,"Signals":)";
    for (const std::string& expected :
         {std::string(R"({"Command":0})"), scopeHead + "[]}", scopeHead + "[3,7]}",
          std::string(R"({"Command":2,"Values":[]})"), std::string(R"({"Command":2,"Values":[0.25,-1.0]})"),
          std::string(R"({"Command":0})")}) {
        EXPECT_EQ(recorder().next(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, XmsServerFraming, testing::Values(1, 3, 7, 4096));

TEST_F(XmsServer, ASecondClientWaitsUntilTheFirstLeaves) {
    TalvoClient first;
    connectServed(first);
    TalvoClient second;
    ASSERT_TRUE(second.connect(mPort));
    ASSERT_TRUE(second.send(TalvoMessages::valuesRequest({})));
    // The second client's connect succeeds, but its request is not read while the first client is
    // served.
    EXPECT_TRUE(recorder().nothingWithin(milliseconds(300)));
    first.close();
    EXPECT_EQ(recorder().next(), "{}");
    // The first client's "{}" comes before the second client's request.
    EXPECT_EQ(recorder().next(), R"({"Command":2,"Values":[]})");
    expectErrorCode3Reaches(second);
}

TEST_F(XmsServer, RefusesAnImplausibleRequestAndServesTheNextClient) {
    StdoutCapture output;
    TalvoClient talvo;
    ASSERT_TRUE(talvo.connect(mPort));
    TalvoMessages::Scope scope;
    scope.signals.assign(16777208, 1);
    std::vector<char> head = TalvoMessages::scopeRequest(scope);
    // Only the 36-byte head is sent. The declared 36 + 4 × 16777208 = 67108868 bytes must be
    // refused from the head alone.
    head.resize(36);
    ASSERT_TRUE(talvo.send(head));
    EXPECT_TRUE(output.waitFor("Implausible message length received from TALVO: 67108868\n"));
    EXPECT_TRUE(talvo.waitForClose());
    EXPECT_EQ(recorder().next(), "{}");

    // Exactly the limit is a request like any other.
    scope.signals.resize(16777207);
    TalvoClient next;
    ASSERT_TRUE(next.connect(mPort));
    ASSERT_TRUE(next.send(TalvoMessages::scopeRequest(scope)));
    std::string expected =
        R"({"Command":1,"TransactionId":0,"TriggerChannel":-1,"TriggerEdge":0,"TriggerValue":0.0,)"
        R"("TriggerDelay":0,"NumSamples":0,"DecimationPeriod":1,"Signals":[)";
    for (std::size_t i = 1; i < scope.signals.size(); ++i) {
        expected += "1,";
    }
    // Compares with == inside EXPECT_TRUE, so a failure prints only the expression rather than two
    // very long strings.
    EXPECT_TRUE(recorder().next() == expected + "1]}");
}

TEST_F(XmsServer, AnUnknownCodeEndsTheServiceUntilRestarted) {
    StdoutCapture output;
    TalvoClient talvo;
    ASSERT_TRUE(talvo.connect(mPort));
    ASSERT_TRUE(talvo.send(bytesOf({7, 0, 0, 0})));
    EXPECT_TRUE(output.waitFor("Unknown request received from TALVO: 7\nUnable to recover from this!\n"));
    EXPECT_TRUE(talvo.waitForClose());
    EXPECT_EQ(recorder().next(), "{}");
    TalvoClient refused;
    // After an unknown code the port no longer accepts connections.
    EXPECT_FALSE(refused.connect(mPort));

    XMS_stop(mHandle);
    // Stopping and starting again on the same port restores service.
    ASSERT_EQ(XMS_start(mHandle, mPort, &XmsRecorder::callback), 0);
    TalvoClient again;
    connectServed(again);
}

TEST_F(XmsServer, SendRefusesWhen1024MessagesWaitForABusyThread) {
    TalvoClient talvo;
    connectServed(talvo);
    std::promise<void> release = holdIoThread(talvo);
    // The blocked I/O thread takes nothing, so exactly 1024 messages are queued and the next one
    // is refused with 1.
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(XMS_send(mHandle, errorCodeJson(i).c_str()), 0) << i;
    }
    EXPECT_EQ(XMS_send(mHandle, kErrorCode3), 1);
    release.set_value();
    for (int i = 0; i < 1024; ++i) {
        std::vector<char> reply;
        // Once released, all 1024 messages arrive in the order they were sent.
        ASSERT_TRUE(talvo.readReply(reply));
        ASSERT_EQ(reply, TalvoMessages::errorCodeReplyToValues(static_cast<std::size_t>(i)));
    }
}

TEST_F(XmsServer, MemoryStaysBoundedWhenTalvoStopsReading) {
    TalvoClient talvo;
    connectServed(talvo);
    const std::string json = errorMessageJson(64 * 1024);
    int accepted = 0;
    while (XMS_send(mHandle, json.c_str()) == 0) {
        ++accepted;
        // Fails instead of looping forever if XMS_send never refuses.
        ASSERT_LT(accepted, 100000) << "the host can queue without limit";
    }
    // However long the I/O thread has, nothing more fits while TALVO reads nothing.
    std::this_thread::sleep_for(milliseconds(200));
    // 200 ms later the socket buffers and the queue are still full, since TALVO reads nothing, so
    // the send is still refused.
    EXPECT_EQ(XMS_send(mHandle, json.c_str()), 1);
    for (int i = 0; i < accepted; ++i) {
        std::vector<char> reply;
        ASSERT_TRUE(talvo.readReply(reply));
        // Each accepted 64 KiB message arrives whole, 8 + 65536 bytes.
        ASSERT_EQ(reply.size(), 8u + 64 * 1024);
    }
    expectErrorCode3Reaches(talvo);
}

TEST_F(XmsServer, AMessageSentWithoutClientIsDiscarded) {
    // Accepted with 0 while no client is connected, but dropped: the next client's first reply is
    // code 3, not code 1.
    EXPECT_EQ(XMS_send(mHandle, R"({"Command":5,"ErrorCode":1})"), 0);
    TalvoClient talvo;
    connectServed(talvo);
    expectErrorCode3Reaches(talvo);
}

TEST_F(XmsServer, StopWithAClientConnectedDeliversDisconnectBeforeReturning) {
    TalvoClient talvo;
    connectServed(talvo);
    XMS_stop(mHandle);
    // The disconnect text is already queued when XMS_stop returns, so next needs no wait.
    ASSERT_EQ(recorder().pending(), 1u);
    EXPECT_EQ(recorder().next(milliseconds(0)), "{}");
    EXPECT_TRUE(talvo.waitForClose());
}

TEST_F(XmsServer, CallbacksRunOnTheNamedIoThread) {
    std::promise<std::pair<std::string, std::string>> names;
    // Clearing the action after the first call keeps later callbacks, such as "{}" at teardown,
    // from setting the promise a second time.
    recorder().onCall([&names](const std::string&) {
        char osName[16] = {};
        pthread_getname_np(pthread_self(), osName, sizeof(osName));
        names.set_value({ExtModeSocketServerThreadName, osName});
        XmsRecorder::instance().onCall(nullptr);
    });
    TalvoClient talvo;
    connectServed(talvo);
    const auto seen = names.get_future().get();
    EXPECT_EQ(seen.first, "ExtModeSocketServer IoService");
    // The OS thread name is cut to 15 characters plus a terminator.
    EXPECT_EQ(seen.second, "ExtModeSocketSe");
    // The same variable reads empty on the test thread; it was read as the full name on the I/O
    // thread.
    EXPECT_EQ(ExtModeSocketServerThreadName, "");
}

TEST_F(XmsServer, StopFromTheCallbackIsRefused) {
    StdoutCapture output;
    const int handle = mHandle;
    recorder().onCall([handle](const std::string&) {
        XMS_stop(handle);
        XmsRecorder::instance().onCall(nullptr);
    });
    TalvoClient talvo;
    connectServed(talvo);
    // Stopping from the callback is refused with this message, and the connection keeps serving.
    EXPECT_TRUE(output.waitFor("Cannot stop ExtModeSocketServer from its service thread.\n"));
    expectErrorCode3Reaches(talvo);
}

TEST(ExtModeSocketServer, RequestSendLetsTheHandlerReplyAndRepliesToRequestsAreSent) {
    ExtModeSocketServer server;
    std::promise<void> connected;
    ExtModeServer::Handler handler = [&connected](std::shared_ptr<ExtModeMessage>& request,
                                                  std::shared_ptr<ExtModeMessage>& reply) {
        reply = std::make_shared<ExtModeMessage>();
        reply->pushInt(ErrorCodeReply);
        // The empty request gets code 1. A request with nothing available gets code 2; the test
        // expects it after requestSend. Any other request gets a null reply, so nothing is sent.
        if (request->getType() == EmptyCommand) {
            reply->pushInt(1);
            connected.set_value();
        } else if (request->available() == 0) {
            reply->pushInt(2);
        } else {
            reply.reset();
        }
    };
    unsigned short port = 0;
    // Another program may take the port between the check and start, so up to five ports are
    // tried.
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        port = Loopback::freePort();
        if (!server.start(port, handler)) {
            port = 0;
        }
    }
    ASSERT_NE(port, 0);
    TalvoClient talvo;
    ASSERT_TRUE(talvo.connect(port));
    ASSERT_TRUE(talvo.send(TalvoMessages::emptyRequest()));
    // Waits until the empty request has been handled, so its reply is sent before the one
    // requestSend brings about.
    connected.get_future().wait();
    server.requestSend();
    std::vector<char> replies;
    ASSERT_TRUE(talvo.read(replies, 16));
    // Two 8-byte replies, code 5 with 1 and then code 5 with 2, in that order.
    EXPECT_EQ(replies, bytesOf({5, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0}));
    server.stop();
    EXPECT_TRUE(talvo.waitForClose());
}

TEST_F(XmsServer, StartOnAPortInUseFailsAndTheHolderKeepsServing) {
    StdoutCapture output;
    const int other = XMS_obtainHandle();
    ASSERT_GT(other, 0);
    // The port is held by mHandle's server, so starting a second handle on it fails with 1 and
    // prints an exception.
    EXPECT_EQ(XMS_start(other, mPort, &XmsRecorder::callback), 1);
    EXPECT_TRUE(output.waitFor("Exception occurred: "));
    XMS_stop(other);
    XMS_releaseHandle(other);
    TalvoClient talvo;
    // The first server still serves clients after the other handle's failed start.
    connectServed(talvo);
}

TEST_F(XmsServer, BadJsonIsReportedAndRefused) {
    StdoutCapture output;
    EXPECT_EQ(XMS_send(mHandle, "{not json"), 1);
    // Unparseable text is refused with 1, and the printed report contains the text twice.
    EXPECT_TRUE(output.waitFor("Unable to convert from json: {not json\n{not json\n"));
    // A null text is refused with 1.
    EXPECT_EQ(XMS_send(mHandle, nullptr), 1);
}

// A server whose thread is not running (never started, stopped, failed to
// start, or gone deaf) can always be stopped, started again and serve.
enum class Idle { NeverStarted, StoppedTwice, FailedStart, Deaf };

class XmsServerRestart : public XmsServer, public testing::WithParamInterface<Idle> {};

TEST_P(XmsServerRestart, ServesAfterStopOnAnIdleServer) {
    StdoutCapture output;
    int handle = mHandle;
    unsigned short port = mPort;
    const int fresh = XMS_obtainHandle();
    switch (GetParam()) {
        // A handle that was never started, on a free port; mHandle's server keeps mPort.
        case Idle::NeverStarted:
            handle = fresh;
            port = Loopback::freePort();
            break;
        case Idle::StoppedTwice:
            XMS_stop(handle);
            break;
        case Idle::FailedStart:
            // Fails because mHandle holds mPort. mHandle is then stopped, so the fresh handle can
            // start on mPort later.
            EXPECT_EQ(XMS_start(fresh, mPort, &XmsRecorder::callback), 1);
            handle = fresh;
            XMS_stop(mHandle);
            break;
        case Idle::Deaf: {
            TalvoClient talvo;
            ASSERT_TRUE(talvo.connect(port));
            // An unknown code, 9, ends the service as code 7 did earlier; "{}" shows the
            // connection was dropped.
            ASSERT_TRUE(talvo.send(bytesOf({9, 0, 0, 0})));
            ASSERT_EQ(recorder().next(), "{}");
            break;
        }
    }
    // Two stops in a row on an idle server must both be harmless, and a start must then succeed.
    XMS_stop(handle);
    XMS_stop(handle);
    ASSERT_EQ(XMS_start(handle, port, &XmsRecorder::callback), 0);
    TalvoClient talvo;
    ASSERT_TRUE(talvo.connect(port));
    ASSERT_TRUE(talvo.send(TalvoMessages::emptyRequest()));
    EXPECT_EQ(recorder().next(), R"({"Command":0})");
    XMS_stop(handle);
    XMS_releaseHandle(fresh);
}

INSTANTIATE_TEST_SUITE_P(States, XmsServerRestart,
                         testing::Values(Idle::NeverStarted, Idle::StoppedTwice, Idle::FailedStart,
                                         Idle::Deaf));

TEST_F(XmsServer, KeepsAcceptingAfterAFailedAccept) {
    StdoutCapture output;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A sanitizer checks an object's type by reading its memory through a
    // pipe, which a process out of descriptors cannot make; a served client
    // and a report first put the failure path's types in its cache.
    TalvoClient talvo;
    connectServed(talvo);
    talvo.close();
    ASSERT_EQ(recorder().next(), "{}");
    std::cout << boost::system::error_code(EMFILE, boost::system::system_category()).message() << std::endl;
    // Use up every descriptor so that the server's accept fails.
    rlimit tight = saved;
    // A limit of 512 bounds the loop below that uses up descriptors.
    tight.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    // Duplicates descriptors until dup fails, which leaves the process with none free.
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) {
        fillers.push_back(fd);
    }
    // The client socket is the last descriptor made.
    ::close(fillers.back());
    fillers.pop_back();
    const bool connected = talvo.connect(mPort);
    const bool reported = output.waitFor("Unable to accept connection from TALVO: ");
    // Descriptors and the limit are restored before any ASSERT, which would otherwise return with
    // the process out of descriptors.
    for (int fd : fillers) {
        ::close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(reported);
    // The same client is served once descriptors are free again, so the server kept accepting
    // after the failure.
    ASSERT_TRUE(talvo.send(TalvoMessages::emptyRequest()));
    EXPECT_EQ(recorder().next(), R"({"Command":0})");
}

TEST_F(XmsServer, AFailedWriteIsReportedOnceAndEndsTheConnection) {
    StdoutCapture output;
    TalvoClient talvo;
    connectServed(talvo);
    // Larger than every socket buffer on the way, so the write is still running.
    EXPECT_EQ(XMS_send(mHandle, errorMessageJson(32 * 1024 * 1024).c_str()), 0);
    // Some bytes of the 32 MiB reply arrive, so the write has started before the client closes.
    EXPECT_FALSE(talvo.staysQuiet(std::chrono::seconds(60)));
    talvo.close();
    EXPECT_EQ(recorder().next(), "{}");
    EXPECT_TRUE(output.waitFor("Unable to send message to TALVO: "));
    XMS_stop(mHandle);
    const std::string text = output.text();
    // The first and last positions match only if the failure was reported once.
    EXPECT_EQ(text.find("Unable to send message to TALVO: "),
              text.rfind("Unable to send message to TALVO: "));
}

// Host threads that send as fast as they can while TALVO is away must neither
// keep TALVO's next connection waiting nor hold up XMS_stop.
TEST_F(XmsServer, ServesAndStopsWhileHostThreadsSendWithoutTalvo) {
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([handle = mHandle, &sending] {
            while (sending) {
                // The result is ignored; these sends only keep the server busy while no client is
                // connected.
                XMS_send(handle, kErrorCode3);
            }
        });
    }
    TalvoClient talvo;
    EXPECT_TRUE(talvo.connect(mPort) && talvo.send(TalvoMessages::emptyRequest()));
    EXPECT_EQ(recorder().next(std::chrono::seconds(10)), R"({"Command":0})");
    // XMS_stop must return within 10 seconds while the four threads are still sending.
    EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [this] { XMS_stop(mHandle); }));
    sending = false;
    for (std::thread& sender : senders) {
        sender.join();
    }
}

TEST_F(XmsServer, SendRefusesOnceTheBytesHeldWouldPass64MiB) {
    TalvoClient talvo;
    connectServed(talvo);
    std::promise<void> release = holdIoThread(talvo);
    // Each message is 1 MiB on the wire.
    const std::string json = errorMessageJson(1024 * 1024 - 8);
    int accepted = 0;
    // Tries at most 65 sends: 64 must be accepted and the 65th refused.
    while (accepted <= 64 && XMS_send(mHandle, json.c_str()) == 0) {
        ++accepted;
    }
    release.set_value();
    EXPECT_EQ(accepted, 64);
    for (int i = 0; i < accepted; ++i) {
        std::vector<char> reply;
        ASSERT_TRUE(talvo.readReply(reply));
        // After release, each accepted message arrives whole.
        ASSERT_EQ(reply.size(), 1024u * 1024u);
    }
    expectErrorCode3Reaches(talvo);
}

enum class Release { OwnHandle, AllHandles };

class XmsServerRelease : public XmsServer, public testing::WithParamInterface<Release> {};

TEST_P(XmsServerRelease, FromTheCallbackIsRefusedAndTheServerGoesOn) {
    StdoutCapture output;
    recorder().onCall([handle = mHandle, release = GetParam()](const std::string&) {
        // Cleared first, so only the first callback tries the release.
        XmsRecorder::instance().onCall(nullptr);
        if (release == Release::OwnHandle) {
            XMS_releaseHandle(handle);
        } else {
            XMS_releaseAllHandles();
        }
    });
    TalvoClient talvo;
    connectServed(talvo);
    // Releasing from the callback is refused with this message, and the server keeps serving.
    EXPECT_TRUE(output.waitFor("Cannot release ExtModeSocketServer from its service thread.\n"));
    expectErrorCode3Reaches(talvo);
}

INSTANTIATE_TEST_SUITE_P(Kinds, XmsServerRelease, testing::Values(Release::OwnHandle, Release::AllHandles));

TEST_F(XmsServer, TwoStopsAtOnceBothReturn) {
    TalvoClient talvo;
    connectServed(talvo);
    // The first stop is held in the callback that receives "{}".
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    recorder().onCall([&entered, released](const std::string& json) {
        if (json == "{}") {
            // Cleared so that only this first "{}" blocks and sets entered.
            XmsRecorder::instance().onCall(nullptr);
            entered.set_value();
            released.wait();
        }
    });
    std::thread first([this] { XMS_stop(mHandle); });
    // The first stop is now held inside the disconnect callback.
    entered.get_future().wait();
    std::thread second([this] { XMS_stop(mHandle); });
    // Gives the second stop time to begin while the first is still under way.
    std::this_thread::sleep_for(milliseconds(100));
    release.set_value();
    // Both stops must return after the release; a hang is reported rather than blocking the run.
    EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [&first, &second] {
        first.join();
        second.join();
    }));
}

TEST(XmsHandles, InvalidHandlesRefuseEverything) {
    const int released = XMS_obtainHandle();
    XMS_releaseHandle(released);
    // 0, -1, 5000, and a handle already released are all refused, and stop and release on them do
    // nothing harmful.
    for (int handle : {0, -1, 5000, released}) {
        EXPECT_EQ(XMS_start(handle, Loopback::freePort(), &XmsRecorder::callback), 1) << handle;
        EXPECT_EQ(XMS_send(handle, kErrorCode3), 1) << handle;
        XMS_stop(handle);
        XMS_releaseHandle(handle);
    }
    EXPECT_EQ(XMS_getDllVersion(), 16);
}

TEST(XmsHandles, HandsOut1023HandlesAndReusesGivenBackOnes) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the descriptor limit to the maximum before obtaining over a thousand handles.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // After releasing all handles, numbering starts again at 1, and the lowest released handle is
    // reused first.
    XMS_releaseAllHandles();
    EXPECT_EQ(XMS_obtainHandle(), 1);
    EXPECT_EQ(XMS_obtainHandle(), 2);
    XMS_releaseHandle(1);
    EXPECT_EQ(XMS_obtainHandle(), 1);
    XMS_releaseHandle(2);
    EXPECT_EQ(XMS_obtainHandle(), 2);
    for (int expected = 3; expected <= 1023; ++expected) {
        ASSERT_EQ(XMS_obtainHandle(), expected);
    }
    // 1023 handles are in use, so the next obtain returns 0.
    EXPECT_EQ(XMS_obtainHandle(), 0);
    XMS_releaseHandle(500);
    // Releasing 500 twice, 0, or -7 has no further effect: only 500 and 1023 become free.
    XMS_releaseHandle(500);
    XMS_releaseHandle(0);
    XMS_releaseHandle(1023);
    XMS_releaseHandle(-7);
    EXPECT_EQ(XMS_obtainHandle(), 500);
    EXPECT_EQ(XMS_obtainHandle(), 1023);
    EXPECT_EQ(XMS_obtainHandle(), 0);
    XMS_releaseAllHandles();
    EXPECT_EQ(XMS_obtainHandle(), 1);
    // Handle 0 is never valid, even with the table empty.
    EXPECT_EQ(XMS_send(0, kErrorCode3), 1);
    // Leaves no handles in use for the tests that follow.
    XMS_releaseAllHandles();
}

}  // namespace
