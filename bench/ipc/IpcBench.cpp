// Throughput and 1-byte round-trip time of the shared-memory plug-in beside the
// socket plug-in on loopback, both loaded by file name as vuk-gdb loads them,
// between this process and a copy of it started as the far end.
//   vuk_ipc_bench [megabytes=64] [round-trips=5000] [runs=5]
// Figures are medians over the runs (round trips: over every trip).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vuk/gdb/transport/SerialAdapterFactory.h"
#include "vuk/testing/common/Loopback.h"

namespace {

typedef std::chrono::steady_clock Clock;
// The plug-ins hand adapters out as boost::shared_ptr, their ABI type.
typedef boost::shared_ptr<SerialAdapter> Adapter;

// The send sizes measured, in this order; the peer confirms each run of each size with one byte,
// so both processes must walk the same list.
const std::size_t kChunks[] = {1024, 64 * 1024};
// A timeout for one wait, not for the whole transfer: receiveExactly and runPeer try again after
// each timeout.
const unsigned kWaitMs = 1000;
const char* const kPeerFlag = "--peer";

// Passed to the peer on its command line, so both ends agree on how many bytes and trips to
// expect.
struct Settings {
    std::size_t bytesPerRun;
    int runs;
    int roundTrips;
};

struct Figures {
    std::vector<double> megabytesPerSecond;  // one per chunk size
    double roundTripUs;
};

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Takes the upper middle for an even count; callers never pass an empty list because runs and
// trips are checked to be positive.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A refused send took nothing; it goes again once the peer made room.
void sendWhole(SerialAdapter& adapter, const std::vector<char>& data) {
    // Tries again every 20 microseconds until the adapter accepts the whole vector.
    while (!adapter.send(data)) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Data is counted and dropped. A request is capped at 65535 because the length is an unsigned
// short; a timed-out wait just loops, while a successful read with no data means the peer closed.
void receiveExactly(SerialAdapter& adapter, std::size_t total) {
    std::vector<char> data;
    for (std::size_t got = 0; got < total;) {
        data.clear();
        if (adapter.getReceived(data, static_cast<unsigned short>(std::min<std::size_t>(total - got, 65535)),
                                kWaitMs)) {
            if (data.empty()) {
                fail("the other side went away");
            }
            got += data.size();
        }
    }
}

Adapter openAdapter(bool ipc, bool server, const std::string& channel) {
    Adapter adapter = ipc ? SerialAdapterFactory::getInstance(SerialAdapterFactory::IpcSerial, channel)
                          : SerialAdapterFactory::getInstance(SerialAdapterFactory::SocketSerial,
                                                              (server ? "SERVER:" : "127.0.0.1:") + channel);
    if (ipc && server) {
        adapter->setParameter("is_server", "");
    }
    if (!adapter->open()) {
        fail(std::string("the ") + (ipc ? "IPC" : "socket") + " link did not open");
    }
    return adapter;
}

// The far end: takes every run's bytes and confirms each, then echoes the round trips.
int runPeer(bool ipc, const std::string& channel, const Settings& settings) {
    Adapter adapter = openAdapter(ipc, false, channel);
    const std::vector<char> done(1, 'd');
    sendWhole(*adapter, done);
    for (std::size_t run = 0; run < settings.runs * std::size(kChunks); ++run) {
        receiveExactly(*adapter, settings.bytesPerRun);
        sendWhole(*adapter, done);
    }
    std::vector<char> byte;
    for (int i = 0; i < settings.roundTrips; ++i) {
        byte.clear();
        while (!adapter->getReceived(byte, 1, kWaitMs)) {
        }
        sendWhole(*adapter, byte);
    }
    receiveExactly(*adapter, 1);
    adapter->close();
    return 0;
}

pid_t startPeer(bool ipc, const std::string& channel, const Settings& settings) {
    // Starts this same binary through /proc/self/exe with the peer flag, so main takes its
    // seven-argument branch. If execv fails, the child exits with 127, and measure reports that
    // the far end failed.
    const std::vector<std::string> words{"/proc/self/exe",
                                         kPeerFlag,
                                         ipc ? "ipc" : "socket",
                                         channel,
                                         std::to_string(settings.bytesPerRun),
                                         std::to_string(settings.runs),
                                         std::to_string(settings.roundTrips)};
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        fail("fork failed");
    }
    return pid;
}

// The clock stops only when the peer's confirmation arrives, so a run counts every byte delivered,
// not just queued; rates are in units of 10^6 bytes.
double throughput(SerialAdapter& adapter, std::size_t chunk, const Settings& settings) {
    const std::vector<char> data(chunk, 'x');
    std::vector<double> rates;
    for (int run = 0; run < settings.runs; ++run) {
        const Clock::time_point start = Clock::now();
        for (std::size_t sent = 0; sent < settings.bytesPerRun; sent += chunk) {
            sendWhole(adapter, data);
        }
        receiveExactly(adapter, 1);
        rates.push_back(settings.bytesPerRun / 1e6 /
                        std::chrono::duration<double>(Clock::now() - start).count());
    }
    return median(rates);
}

double roundTrip(SerialAdapter& adapter, const Settings& settings) {
    const std::vector<char> ping(1, 'p');
    std::vector<double> trips;
    for (int i = 0; i < settings.roundTrips; ++i) {
        const Clock::time_point start = Clock::now();
        sendWhole(adapter, ping);
        receiveExactly(adapter, 1);
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median(trips);
}

Figures measure(bool ipc, const Settings& settings) {
    // The IPC channel is named after this process id so that two benches running at once use
    // different channels; the socket path takes any free loopback port.
    const std::string channel =
        ipc ? "vuk-ipc-bench-" + std::to_string(::getpid()) : std::to_string(Loopback::freePort());
    // The server side opens before the peer starts, so the peer's connect finds it listening.
    Adapter adapter = openAdapter(ipc, true, channel);
    const pid_t peer = startPeer(ipc, channel, settings);
    // The peer's first byte: it is connected, and the listener can send.
    receiveExactly(*adapter, 1);
    Figures figures;
    for (std::size_t chunk : kChunks) {
        figures.megabytesPerSecond.push_back(throughput(*adapter, chunk, settings));
    }
    figures.roundTripUs = roundTrip(*adapter, settings);
    // This byte ends the peer's final receiveExactly, after which it closes and exits.
    sendWhole(*adapter, std::vector<char>(1, 'e'));
    int status = 0;
    ::waitpid(peer, &status, 0);
    adapter->close();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("the far end failed");
    }
    return figures;
}

void print(const char* name, const Figures& figures) {
    std::printf("%-22s %14.1f %14.1f %16.1f\n", name, figures.megabytesPerSecond[0],
                figures.megabytesPerSecond[1], figures.roundTripUs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], kPeerFlag) == 0) {
        const Settings settings{std::strtoul(argv[4], nullptr, 10), std::atoi(argv[5]), std::atoi(argv[6])};
        return runPeer(std::strcmp(argv[2], "ipc") == 0, argv[3], settings);
    }
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    // The second argument is round trips and the third is runs, in the order the usage line gives
    // them.
    Settings settings{0, argc > 3 ? std::atoi(argv[3]) : 5, argc > 2 ? std::atoi(argv[2]) : 5000};
    // Rounded down to a whole number of 64 KiB chunks, so both send sizes divide it exactly: 64 MB
    // over 5 runs is 12 800 000, which becomes 195 * 65536 = 12 779 520 bytes.
    settings.bytesPerRun = megabytes * 1000 * 1000 / settings.runs / kChunks[1] * kChunks[1];
    // Too few megabytes for one 64 KiB chunk per run rounds down to zero and also ends in the
    // usage message.
    if (settings.bytesPerRun == 0 || settings.runs <= 0 || settings.roundTrips <= 0) {
        fail("usage: vuk_ipc_bench [megabytes=64] [round-trips=5000] [runs=5]");
    }
    const Figures ipc = measure(true, settings);
    const Figures socket = measure(false, settings);
    std::printf("two processes; %zu MB per run, %d runs per send size; %d one-byte round trips; medians\n",
                settings.bytesPerRun / 1000000, settings.runs, settings.roundTrips);
    std::printf("%-22s %14s %14s %16s\n", "transport", "MB/s (1 KiB)", "MB/s (64 KiB)", "round trip [us]");
    print("libVukIpcSerial", ipc);
    print("libVukSocketSerial", socket);
    // For throughput a ratio above 1 favours IPC; for round-trip time a ratio below 1 does.
    std::printf("%-22s %14.2f %14.2f %16.2f\n", "ratio ipc/socket",
                ipc.megabytesPerSecond[0] / socket.megabytesPerSecond[0],
                ipc.megabytesPerSecond[1] / socket.megabytesPerSecond[1],
                ipc.roundTripUs / socket.roundTripUs);
    return 0;
}
