// Throughput of the serial plug-in over a socat pseudo-terminal pair, beside
// plain reads and writes of the same device through the same socat relay;
// then how long the plug-in takes to notice a lost device and to reconnect.
//   vuk_serial_bench [megabytes=32] [rounds=5] [plug-in file ...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vuk/testing/serial/RawTerminal.h"
#include "vuk/testing/serial/SerialPluginLibrary.h"
#include "vuk/testing/serial/SocatPtyPair.h"

namespace {

typedef std::chrono::steady_clock Clock;
const std::chrono::seconds kPeerTimeout(120);
const std::size_t kChunk = 65536;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs both ends and returns MB/s until the last byte has arrived: a send
// only queues, so the time ends when both ends are done.
double measure(const std::function<void()>& farEnd, const std::function<void()>& nearEnd, std::size_t total) {
    const Clock::time_point start = Clock::now();
    std::thread far(farEnd);
    nearEnd();
    far.join();
    return static_cast<double>(total) / secondsSince(start) / 1e6;
}

void receiveAll(SerialAdapter& adapter, std::size_t total) {
    std::vector<char> data;
    for (std::size_t got = 0; got < total;) {
        data.clear();
        adapter.getReceived(data, 4096, 100);
        got += data.size();
    }
}

void sendAll(SerialAdapter& adapter, std::size_t total) {
    const std::vector<char> chunk(kChunk, 'x');
    for (std::size_t sent = 0; sent < total; sent += kChunk) {
        adapter.send(chunk);
    }
}

struct Rates {
    double receive;
    double send;
};

enum class Direction { Receive, Send };

double measurePlugin(const SerialPluginLibrary& plugin, Direction direction, std::size_t total) {
    SocatPtyPair pair;
    std::shared_ptr<SerialAdapter> adapter = plugin.createAdapter(pair.deviceA());
    if (!adapter->open()) {
        std::fprintf(stderr, "cannot open %s\n", pair.deviceA().c_str());
        std::exit(1);
    }
    RawTerminal far(pair.deviceB());
    if (direction == Direction::Send) {
        return measure([&] { far.discard(total, kPeerTimeout); }, [&] { sendAll(*adapter, total); }, total);
    }
    const std::string data(total, 'x');
    return measure([&] { far.writeAll(data, kPeerTimeout); }, [&] { receiveAll(*adapter, total); }, total);
}

// The same bytes through the same socat relay, with plain reads and writes at A.
// Readers on either path only count what they read, into a buffer of their
// own: one that kept the whole transfer would fault in its pages in the time.
double measurePlain(Direction direction, std::size_t total) {
    SocatPtyPair pair;
    RawTerminal near(pair.deviceA());
    RawTerminal far(pair.deviceB());
    RawTerminal& writer = direction == Direction::Send ? near : far;
    RawTerminal& reader = direction == Direction::Send ? far : near;
    const std::string data(total, 'x');
    const std::function<void()> write = [&] { writer.writeAll(data, kPeerTimeout); };
    const std::function<void()> read = [&] { reader.discard(total, kPeerTimeout); };
    return direction == Direction::Send ? measure(read, write, total) : measure(write, read, total);
}

// One direction plain and through the plug-in, one right after the other.
double ratioOf(const SerialPluginLibrary& plugin, Direction direction, std::size_t total, double& plain,
               double& viaPlugin) {
    plain = measurePlain(direction, total);
    viaPlugin = measurePlugin(plugin, direction, total);
    return viaPlugin / plain;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Stops socat, times the lost-device event, keeps the device away for a
// while, restarts socat and times until the adapter takes a send again.
void measureLossAndReconnect(const SerialPluginLibrary& plugin, int rounds, std::chrono::milliseconds away) {
    SocatPtyPair pair;
    std::shared_ptr<SerialAdapter> adapter = plugin.createAdapter(pair.deviceA());
    if (!adapter->open()) {
        std::fprintf(stderr, "cannot open %s\n", pair.deviceA().c_str());
        std::exit(1);
    }
    std::vector<double> notice;
    std::vector<double> reconnect;
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point noticed;
        std::thread watcher([&] {
            std::vector<char> data;
            const Clock::time_point end = Clock::now() + kPeerTimeout;
            while (!adapter->getReceived(data, 1, 100) && Clock::now() < end) {
            }
            noticed = Clock::now();
        });
        const Clock::time_point stopped = Clock::now();
        pair.stop();
        watcher.join();
        notice.push_back(msBetween(stopped, noticed));
        std::this_thread::sleep_for(away);
        pair.start();
        const Clock::time_point started = Clock::now();
        const Clock::time_point end = started + kPeerTimeout;
        while (!adapter->send(std::vector<char>()) && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        reconnect.push_back(msBetween(started, Clock::now()));
    }
    std::printf(
        "device away %5lld ms: lost noticed after %6.1f ms (median; max %6.1f), reconnected %6.1f ms "
        "after it came back (median; max %6.1f)\n",
        static_cast<long long>(away.count()), median(notice), *std::max_element(notice.begin(), notice.end()),
        median(reconnect), *std::max_element(reconnect.begin(), reconnect.end()));
}

// Ratios of one plug-in's rates to plain reads and writes in the same round.
struct RoundRatios {
    std::vector<double> receive;
    std::vector<double> send;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::size_t total = megabytes << 20;
    // Further arguments: plug-in files to compare (an older build beside this one).
    std::vector<std::string> paths(argv + std::min(argc, 3), argv + argc);
    if (paths.empty()) {
        paths.push_back(VUK_BOOST_SERIAL_PLUGIN);
    }
    std::vector<std::unique_ptr<SerialPluginLibrary>> plugins;
    for (const std::string& path : paths) {
        plugins.emplace_back(new SerialPluginLibrary(path));
    }
    // The paths take turns within each round, each direction right after the
    // same direction plain: on a busy machine the rates drift from one second
    // to the next.
    std::vector<RoundRatios> ratios(plugins.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < plugins.size(); ++i) {
            Rates plain;
            Rates viaPlugin;
            ratios[i].receive.push_back(
                ratioOf(*plugins[i], Direction::Receive, total, plain.receive, viaPlugin.receive));
            ratios[i].send.push_back(
                ratioOf(*plugins[i], Direction::Send, total, plain.send, viaPlugin.send));
            std::printf("round %d %s: receive %6.1f MB/s (plain %6.1f), send %6.1f MB/s (plain %6.1f)\n",
                        round + 1, paths[i].c_str(), viaPlugin.receive, plain.receive, viaPlugin.send,
                        plain.send);
        }
    }
    std::printf(
        "%zu MB over a socat pseudo-terminal pair, median of %d rounds, ratio to plain reads/writes\n",
        megabytes, rounds);
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        std::printf("%s: receive %.2f  send %.2f\n", paths[i].c_str(), median(ratios[i].receive),
                    median(ratios[i].send));
    }
    // socat's exit counts into the notice time: the device goes when socat has ended.
    measureLossAndReconnect(*plugins.front(), rounds, std::chrono::milliseconds(0));
    measureLossAndReconnect(*plugins.front(), rounds, std::chrono::milliseconds(2000));
    return 0;
}
