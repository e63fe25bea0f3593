// Scope data through the external-mode server beside a plain TCP exchange of
// the same byte counts on loopback. A host built on the XMS_ functions answers
// each scope request (8 signals) from its callback with 1 000 samples per
// signal; TALVO keeps a few requests in flight.
//
//   vuk_extmode_bench [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vuk/extmode/vuk_extmode_server.h"
#include "vuk/testing/talvo/TalvoClient.h"
#include "vuk/testing/talvo/TalvoMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kSignals = 8;
const int kSamplesPerSignal = 1000;
const int kWindow = 4;

struct Figures {
    long messages = 0;
    double seconds = 0.0;
};

int gHandle = 0;
std::string gReplyJson;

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

void onRequest(const char* json) {
    if (std::string(json).compare(0, 12, R"({"Command":1)") == 0) {
        XMS_send(gHandle, gReplyJson.c_str());
    }
}

std::vector<char> scopeRequest() {
    TalvoMessages::Scope scope;
    scope.transactionId = 1;
    scope.numSamples = kSamplesPerSignal;
    for (int s = 0; s < kSignals; ++s) {
        scope.signals.push_back(s);
    }
    return TalvoMessages::scopeRequest(scope);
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

// TALVO's side: keeps kWindow requests in flight for the given time.
Figures drive(unsigned short port, double seconds, std::size_t replySize) {
    TalvoClient talvo;
    Figures figures;
    if (!talvo.connect(port)) {
        std::fprintf(stderr, "cannot connect\n");
        std::exit(1);
    }
    const std::vector<char> request = scopeRequest();
    for (int i = 0; i < kWindow; ++i) {
        talvo.send(request);
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<char> reply;
    while (Clock::now() < end) {
        reply.clear();
        if (!talvo.read(reply, replySize)) {
            std::fprintf(stderr, "reply missing\n");
            std::exit(1);
        }
        ++figures.messages;
        talvo.send(request);
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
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

void print(const char* name, const Figures& f, std::size_t replySize) {
    const double rate = static_cast<double>(f.messages) / f.seconds;
    std::printf("  %-22s %9.0f messages/s %9.1f MB/s\n", name, rate,
                rate * static_cast<double>(replySize) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    gReplyJson = scopeReplyJson();
    const std::size_t requestSize = scopeRequest().size();
    const std::size_t replySize = TalvoMessages::scopeDataReplyTo([] {
                                      TalvoMessages::Scope scope;
                                      scope.numSamples = kSamplesPerSignal;
                                      scope.signals.assign(kSignals, 0);
                                      return scope;
                                  }())
                                      .size();

    gHandle = XMS_obtainHandle();
    int probe = -1;
    const unsigned short xmsPort = listenOnLoopback(probe);
    ::close(probe);
    if (gHandle == 0 || XMS_start(gHandle, xmsPort, onRequest) != 0) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    const Figures xms = drive(xmsPort, seconds, replySize);
    XMS_stop(gHandle);
    XMS_releaseHandle(gHandle);

    int listener = -1;
    const unsigned short echoPort = listenOnLoopback(listener);
    std::thread echo(echoServer, listener, requestSize, replySize);
    const Figures tcp = drive(echoPort, seconds, replySize);
    ::close(listener);
    echo.join();

    std::printf(
        "Scope data replies of %d samples x %d signals (%zu bytes each, requests of %zu bytes), "
        "%d in flight, loopback:\n",
        kSamplesPerSignal, kSignals, replySize, requestSize, kWindow);
    print("external-mode server", xms, replySize);
    print("plain TCP exchange", tcp, replySize);
    return 0;
}
