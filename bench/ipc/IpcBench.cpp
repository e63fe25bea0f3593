// Throughput and 1-byte round-trip time of the shared-memory plug-in beside the
// socket plug-in on loopback, both loaded by file name as vuk-gdb loads them
// and driven through their adapters from two threads.
//   vuk_ipc_bench [megabytes=8] [round-trips=2000]

#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vuk/gdb/transport/SerialAdapterFactory.h"
#include "vuk/testing/common/Loopback.h"

namespace {

typedef std::chrono::steady_clock Clock;
// The plug-ins hand adapters out as boost::shared_ptr, their ABI type.
typedef boost::shared_ptr<SerialAdapter> Adapter;

// The most one IPC send takes; the socket gets the same.
const std::size_t kChunk = 1024;
const unsigned kWaitMs = 1000;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Link {
    Adapter server;
    Adapter client;
};

struct Figures {
    double megabytesPerSecond;
    double roundTripUs;
};

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A refused send took nothing; it goes again.
void sendWhole(SerialAdapter& adapter, const std::vector<char>& data) {
    while (!adapter.send(data)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void receiveExactly(SerialAdapter& adapter, std::size_t total) {
    std::vector<char> data;
    for (std::size_t got = 0; got < total;) {
        data.clear();
        if (adapter.getReceived(data, static_cast<unsigned short>(std::min<std::size_t>(total - got, 4096)),
                                kWaitMs)) {
            if (data.empty()) {
                fail("the other side went away");
            }
            got += data.size();
        }
    }
}

Figures measure(const Link& link, std::size_t total, int roundTrips) {
    Figures figures;
    const std::vector<char> chunk(kChunk, 'x');
    Clock::time_point start = Clock::now();
    std::thread receiver([&] { receiveExactly(*link.server, total); });
    for (std::size_t sent = 0; sent < total; sent += kChunk) {
        sendWhole(*link.client, chunk);
    }
    receiver.join();
    figures.megabytesPerSecond = total / 1e6 / secondsSince(start);

    std::thread echo([&] {
        std::vector<char> byte;
        for (int i = 0; i < roundTrips; ++i) {
            byte.clear();
            while (!link.server->getReceived(byte, 1, kWaitMs)) {
            }
            sendWhole(*link.server, byte);
        }
    });
    const std::vector<char> ping(1, 'p');
    start = Clock::now();
    for (int i = 0; i < roundTrips; ++i) {
        sendWhole(*link.client, ping);
        receiveExactly(*link.client, 1);
    }
    figures.roundTripUs = secondsSince(start) * 1e6 / roundTrips;
    echo.join();
    return figures;
}

Link ipcLink() {
    const std::string channel = "vuk-ipc-bench-" + std::to_string(::getpid());
    Link link{SerialAdapterFactory::getInstance(SerialAdapterFactory::IpcSerial, channel),
              SerialAdapterFactory::getInstance(SerialAdapterFactory::IpcSerial, channel)};
    link.server->setParameter("is_server", "");
    if (!link.server->open() || !link.client->open()) {
        fail("the IPC channel did not open");
    }
    return link;
}

Link socketLink() {
    const std::string port = std::to_string(Loopback::freePort());
    Link link{SerialAdapterFactory::getInstance(SerialAdapterFactory::SocketSerial, "SERVER:" + port),
              SerialAdapterFactory::getInstance(SerialAdapterFactory::SocketSerial, "127.0.0.1:" + port)};
    if (!link.server->open() || !link.client->open()) {
        fail("the socket link did not open");
    }
    // The listener can send once it has accepted; one byte each way shows it has.
    sendWhole(*link.client, std::vector<char>(1, 'h'));
    receiveExactly(*link.server, 1);
    sendWhole(*link.server, std::vector<char>(1, 'h'));
    receiveExactly(*link.client, 1);
    return link;
}

void print(const char* name, const Figures& figures) {
    std::printf("%-22s %12.1f %16.1f\n", name, figures.megabytesPerSecond, figures.roundTripUs);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 2000;
    const std::size_t total = megabytes * 1000 * 1000 / kChunk * kChunk;

    Figures ipc;
    Figures socket;
    {
        const Link link = ipcLink();
        ipc = measure(link, total, roundTrips);
        link.client->close();
        link.server->close();
    }
    {
        const Link link = socketLink();
        socket = measure(link, total, roundTrips);
        link.client->close();
        link.server->close();
    }
    std::printf("%zu MB one way in sends of %zu bytes, %d one-byte round trips\n", total / 1000000, kChunk,
                roundTrips);
    std::printf("%-22s %12s %16s\n", "transport", "MB/s", "round trip [us]");
    print("libVukIpcSerial", ipc);
    print("libVukSocketSerial", socket);
    std::printf("%-22s %12.2f %16.2f\n", "ratio ipc/socket",
                ipc.megabytesPerSecond / socket.megabytesPerSecond, ipc.roundTripUs / socket.roundTripUs);
    return 0;
}
