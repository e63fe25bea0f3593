// Scope data through the external-mode server beside a plain TCP exchange of
// the same byte counts on loopback, in the same run. A host answers each scope
// request (8 signals) from its callback with 1 000 samples per signal; TALVO
// keeps a few requests in flight. The paths take turns, a round each, and the
// median round counts. Then the conversion of one reply from JSON, in CPU
// time, beside a bare rapidjson parse of the same text. On a busy machine the
// CPU time per message tells more than the rate: a path that needs the CPU
// gets it less often than one that mostly waits.
//
// A third path answers through the binary entry point XMS_sendScopeData: the
// host hands the samples as floats, and the payload is put together without JSON.
//
// The bare parse is rapidjson's document parse with default flags, its memory
// kept from one call to the next as the conversion keeps its own: a fresh
// document pays for new pages on every call. A reader with a handler that
// only stores each number as a float shows the floor of any conversion built
// on rapidjson.
//
//   vuk_extmode_bench [SECONDS per path]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ExtModeMessage.h"
#include "ExtModeScopeDataReply.h"
#include "vuk/extmode/vuk_extmode_server.h"
#include "vuk/testing/common/Loopback.h"
#include "vuk/testing/talvo/TalvoClient.h"
#include "vuk/testing/talvo/TalvoMessages.h"

namespace {

using Clock = std::chrono::steady_clock;
using JsonPool = rapidjson::MemoryPoolAllocator<>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPool, JsonPool>;

const int kSignals = 8;
const int kSamplesPerSignal = 1000;
const int kWindow = 4;
const int kRounds = 3;
const int kTimingBatches = 15;
const int kCallsPerBatch = 40;

struct Figures {
    long messages = 0;
    double seconds = 0.0;
    // Of the whole process, both ends and the kernel's work for them.
    double cpuSeconds = 0.0;
    double rate() const { return static_cast<double>(messages) / seconds; }
    double cpuMicrosPerMessage() const { return cpuSeconds * 1e6 / static_cast<double>(messages); }
};

// Stores each number as a float and keeps nothing else.
struct FloatSink : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FloatSink> {
    std::vector<float> numbers = std::vector<float>(16 * 1024);
    std::size_t count = 0;
    bool Default() { return true; }
    bool Double(double value) { return put(static_cast<float>(value)); }
    bool Uint(unsigned value) { return put(static_cast<float>(value)); }
    bool put(float value) {
        numbers[count++ % numbers.size()] = value;
        return true;
    }
};

int gHandle = 0;
std::string gReplyJson;
std::vector<float> gSamples;

TalvoMessages::Scope scope() {
    TalvoMessages::Scope scope;
    scope.transactionId = 1;
    scope.numSamples = kSamplesPerSignal;
    for (int s = 0; s < kSignals; ++s) {
        scope.signals.push_back(s);
    }
    return scope;
}

// The reply TalvoMessages::scopeDataReplyTo lays out, as a host writes it.
std::string scopeReplyJson() {
    std::string json = R"({"Command":4,"TransactionId":1,"ErrorCode":0,"NumSamples":)" +
                       std::to_string(kSignals * kSamplesPerSignal) + R"(,"SampleTime":0.5,"Signals":[)";
    for (int s = 0; s < kSignals; ++s) {
        json += (s ? "," : "") + std::to_string(s);
    }
    json += R"(],"Samples":[)";
    for (int k = 0; k < kSignals * kSamplesPerSignal; ++k) {
        json += (k ? "," : "") + std::to_string(k) + ".25";
    }
    return json + "]}";
}

const std::vector<int>& signalList() {
    static const std::vector<int> signals = [] {
        std::vector<int> list;
        for (int s = 0; s < kSignals; ++s) {
            list.push_back(s);
        }
        return list;
    }();
    return signals;
}

ExtModeScopeDataReply::Arrays scopeArrays() {
    return ExtModeScopeDataReply::Arrays{
        1, 0, 0.5f, signalList().data(), kSignals, gSamples.data(), static_cast<int>(gSamples.size())};
}

bool isScopeRequest(const char* json) { return std::string(json).compare(0, 12, R"({"Command":1)") == 0; }

void onRequest(const char* json) {
    if (isScopeRequest(json)) {
        XMS_send(gHandle, gReplyJson.c_str());
    }
}

void onRequestBinary(const char* json) {
    if (isScopeRequest(json)) {
        const ExtModeScopeDataReply::Arrays a = scopeArrays();
        XMS_sendScopeData(gHandle, a.transactionId, a.errorCode, a.sampleTime, a.signals, a.numSignals,
                          a.samples, a.numSamples);
    }
}

unsigned short listenOnLoopback(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// TALVO's side: keeps kWindow requests in flight for the given time. With
// `expected` set, the first reply must be exactly those bytes.
Figures drive(unsigned short port, double seconds, std::size_t replySize, const std::vector<char>* expected) {
    TalvoClient talvo;
    Figures figures;
    if (!talvo.connect(port)) {
        fail("cannot connect");
    }
    const std::vector<char> request = TalvoMessages::scopeRequest(scope());
    for (int i = 0; i < kWindow; ++i) {
        talvo.send(request);
    }
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<char> reply;
    while (Clock::now() < end) {
        reply.clear();
        if (!talvo.read(reply, replySize)) {
            fail("reply missing");
        }
        if (expected && figures.messages == 0 && reply != *expected) {
            fail("reply differs from the layout");
        }
        ++figures.messages;
        talvo.send(request);
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.cpuSeconds = processCpuSeconds() - cpuStart;
    for (int i = 0; i < kWindow; ++i) {
        reply.clear();
        talvo.read(reply, replySize);
    }
    return figures;
}

// The physical reference: read a request's bytes, write a reply's bytes.
void echoServer(int listener, std::size_t requestSize, std::size_t replySize) {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> request(requestSize);
    const std::vector<char> reply(replySize, '\x42');
    for (;;) {
        std::size_t got = 0;
        while (got < requestSize) {
            const ssize_t n = ::recv(fd, request.data() + got, requestSize - got, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
            ::close(fd);
            return;
        }
    }
}

Figures xmsRound(double seconds, const std::vector<char>& expected, XMS_Callback callback) {
    gHandle = XMS_obtainHandle();
    const unsigned short port = Loopback::freePort();
    if (gHandle == 0 || XMS_start(gHandle, port, callback) != 0) {
        fail("cannot start the server");
    }
    const Figures figures = drive(port, seconds, expected.size(), &expected);
    XMS_stop(gHandle);
    XMS_releaseHandle(gHandle);
    return figures;
}

Figures tcpRound(double seconds, std::size_t requestSize, std::size_t replySize) {
    int listener = -1;
    const unsigned short port = listenOnLoopback(listener);
    std::thread echo(echoServer, listener, requestSize, replySize);
    const Figures figures = drive(port, seconds, replySize, nullptr);
    ::close(listener);
    echo.join();
    return figures;
}

template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end(), [](const T& a, const T& b) { return a < b; });
    return values[values.size() / 2];
}

bool operator<(const Figures& a, const Figures& b) { return a.rate() < b.rate(); }

double threadCpuMicros() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double microsPerCall(const std::function<void()>& call) {
    const double start = threadCpuMicros();
    for (int i = 0; i < kCallsPerBatch; ++i) {
        call();
    }
    return (threadCpuMicros() - start) / kCallsPerBatch;
}

void printRate(const char* name, const Figures& f, std::size_t replySize, const Figures& tcp) {
    std::printf("  %-34s %7.0f messages/s %7.1f MB/s %7.3f x plain TCP %7.1f us CPU/message\n", name,
                f.rate(), f.rate() * static_cast<double>(replySize) / 1e6, f.rate() / tcp.rate(),
                f.cpuMicrosPerMessage());
}

void printConversion(const char* name, double micros, double parse) {
    std::printf("  %-34s %7.1f us %7.2f x bare parse\n", name, micros, micros / parse);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = (argc > 1 ? std::atof(argv[1]) : 3.0) / kRounds;
    gReplyJson = scopeReplyJson();
    for (int k = 0; k < kSignals * kSamplesPerSignal; ++k) {
        gSamples.push_back(static_cast<float>(k) + 0.25f);
    }
    TalvoMessages::Scope replyScope = scope();
    replyScope.numSamples = kSamplesPerSignal;
    const std::vector<char> expected = TalvoMessages::scopeDataReplyTo(replyScope);
    const std::size_t requestSize = TalvoMessages::scopeRequest(scope()).size();

    std::vector<Figures> xms;
    std::vector<Figures> binary;
    std::vector<Figures> tcp;
    for (int round = 0; round < kRounds; ++round) {
        xms.push_back(xmsRound(seconds, expected, onRequest));
        binary.push_back(xmsRound(seconds, expected, onRequestBinary));
        tcp.push_back(tcpRound(seconds, requestSize, expected.size()));
    }
    std::printf(
        "Scope data replies of %d samples x %d signals (%zu bytes each, requests of %zu bytes), "
        "%d in flight, loopback, median of %d rounds:\n",
        kSamplesPerSignal, kSignals, expected.size(), requestSize, kWindow, kRounds);
    const Figures tcpMedian = median(tcp);
    printRate("external-mode server, XMS_send", median(xms), expected.size(), tcpMedian);
    printRate("XMS_sendScopeData", median(binary), expected.size(), tcpMedian);
    printRate("plain TCP exchange", tcpMedian, expected.size(), tcpMedian);

    std::vector<double> conversion;
    std::vector<double> parse;
    std::vector<double> floor;
    std::vector<double> build;
    std::vector<char> parseMemory(1024 * 1024);
    for (int batch = 0; batch < kTimingBatches; ++batch) {
        conversion.push_back(microsPerCall([] {
            ExtModeMessage message;
            if (!message.fromJson(gReplyJson) ||
                message.data() != ExtModeScopeDataReply::build(scopeArrays())->data()) {
                fail("conversion differs from the layout");
            }
        }));
        parse.push_back(microsPerCall([&parseMemory] {
            JsonPool values(parseMemory.data(), parseMemory.size() / 2);
            JsonPool stack(parseMemory.data() + parseMemory.size() / 2, parseMemory.size() / 2);
            JsonDocument document(&values, 1024, &stack);
            document.Parse(gReplyJson.c_str());
        }));
        floor.push_back(microsPerCall([] {
            FloatSink sink;
            rapidjson::StringStream text(gReplyJson.c_str());
            rapidjson::Reader().Parse(text, sink);
        }));
        build.push_back(microsPerCall([] { ExtModeScopeDataReply::build(scopeArrays()); }));
    }
    const double parseMedian = median(parse);
    std::printf("One reply (%zu bytes of JSON) into its payload, CPU time per call, median of %d batches:\n",
                gReplyJson.size(), kTimingBatches);
    printConversion("ExtModeMessage::fromJson", median(conversion), parseMedian);
    printConversion("bare rapidjson parse (Document)", parseMedian, parseMedian);
    printConversion("rapidjson reader, numbers to floats", median(floor), parseMedian);
    printConversion("XMS_sendScopeData's payload", median(build), parseMedian);
    return 0;
}
