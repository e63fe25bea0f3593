// Throughput and 1-byte round-trip latency through the bridge and the socket
// plug-in on loopback, beside a plain pair of blocking sockets measured in the
// same round (alternating which goes first), with the ratios per round and
// their medians over all rounds.
//   vuk_transport_bench [megabytes=32] [round-trips=2000] [rounds=5]

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vuk/gdb/transport/SerialAdapterFactory.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

namespace {

using boost::asio::ip::tcp;
typedef std::chrono::steady_clock Clock;

// 65535 is the largest size that fits the `unsigned short` taken by the plug-in's `getReceived`.
// The cast in `adapterReceiveMBps` relies on it, since 65536 would become 0.
const std::size_t kChunkSize = 65535;
// Replies of the size a large GDB packet has, each ending in the delimiter.
const std::size_t kPacketSize = 4096;
// Ends every packet from `packetSource`, and the delimited reads on both paths stop at it.
const char kDelimiter = '#';

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A megabyte here is 1e6 bytes, the same unit `main` uses to build `total`.
double megabytesPerSecond(std::size_t total, Clock::time_point start) {
    return static_cast<double>(total) / 1e6 / secondsSince(start);
}

// The far end: a plain blocking socket served on its own thread.
class Peer {
public:
    // Binding to port 0 lets the system pick a free loopback port. The acceptor listens from
    // construction on, so `port()` is known and a client may connect before `accept()` runs.
    Peer() : mAcceptor(mIo, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), mSocket(mIo) {}

    unsigned short port() const { return mAcceptor.local_endpoint().port(); }
    // Blocks until one client connects, so callers run it on its own thread. No-delay makes each
    // one-byte echo leave at once.
    void accept() {
        mAcceptor.accept(mSocket);
        mSocket.set_option(tcp::no_delay(true));
    }
    tcp::socket& socket() { return mSocket; }

private:
    boost::asio::io_context mIo;
    tcp::acceptor mAcceptor;
    tcp::socket mSocket;
};

// `read_some` may return less than the buffer, so the loop counts bytes until at least `total`
// have arrived.
void sink(tcp::socket& socket, std::size_t total) {
    std::vector<char> buffer(kChunkSize);
    for (std::size_t got = 0; got < total;) {
        got += socket.read_some(boost::asio::buffer(buffer));
    }
}

// The last write is trimmed to what is left. With 32,000,000 bytes, 488 full chunks carry
// 31,981,080 bytes and a last one carries 18,920.
void source(tcp::socket& socket, std::size_t total) {
    const std::vector<char> buffer(kChunkSize, 'x');
    for (std::size_t sent = 0; sent < total; sent += kChunkSize) {
        boost::asio::write(socket, boost::asio::buffer(buffer.data(), std::min(kChunkSize, total - sent)));
    }
}

// Whole packets only, and at least one. For 2,000,000 bytes that gives 488 packets (1,998,848
// bytes); the remaining 1,152 bytes are never sent.
std::size_t packetCount(std::size_t total) { return std::max<std::size_t>(1, total / kPacketSize); }

// Each packet is 4095 'x' bytes followed by the delimiter, so one delimited read returns exactly
// `kPacketSize` bytes.
void packetSource(tcp::socket& socket, std::size_t total) {
    std::vector<char> packet(kPacketSize, 'x');
    packet.back() = kDelimiter;
    for (std::size_t i = 0; i < packetCount(total); ++i) {
        boost::asio::write(socket, boost::asio::buffer(packet));
    }
}

// Reads one byte and writes it back, `roundTrips` times. The caller must make exactly as many
// round trips, or this thread blocks and its join never returns.
void echo(tcp::socket& socket, int roundTrips) {
    char byte = 0;
    for (int i = 0; i < roundTrips; ++i) {
        boost::asio::read(socket, boost::asio::buffer(&byte, 1));
        boost::asio::write(socket, boost::asio::buffer(&byte, 1));
    }
}

struct Figures {
    double sendMBps;
    double receiveMBps;
    double delimitedMBps;
    double roundTripUs;
    // The socket plug-in called directly, without the bridge: what the bridge
    // itself adds shows beside it. Plain sockets repeat their own figures here.
    double adapterRoundTripUs;
    double adapterReceiveMBps;
};

// Plain blocking sockets: the physical reference.
Figures measurePlain(std::size_t total, std::size_t delimitedTotal, int roundTrips) {
    Peer peer;
    boost::asio::io_context io;
    tcp::socket client(io);
    // `accept` blocks, so it runs on a thread while this one connects, and both are done after the
    // join.
    std::thread acceptor([&] { peer.accept(); });
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), peer.port()));
    client.set_option(tcp::no_delay(true));
    acceptor.join();

    Figures figures;
    // The clock stops only after the receiver has read every byte, so the time covers delivery and
    // not just queuing.
    Clock::time_point start = Clock::now();
    std::thread receiver([&] { sink(peer.socket(), total); });
    source(client, total);
    receiver.join();
    figures.sendMBps = megabytesPerSecond(total, start);

    start = Clock::now();
    std::thread sender([&] { source(peer.socket(), total); });
    sink(client, total);
    sender.join();
    figures.receiveMBps = megabytesPerSecond(total, start);

    start = Clock::now();
    std::thread packetSender([&] { packetSource(peer.socket(), delimitedTotal); });
    // `read_until` may leave bytes past the delimiter in `received`. `consume` removes only the
    // packet it reported, and the rest serves the next iteration.
    boost::asio::streambuf received;
    for (std::size_t i = 0; i < packetCount(delimitedTotal); ++i) {
        received.consume(boost::asio::read_until(client, received, kDelimiter));
    }
    packetSender.join();
    figures.delimitedMBps = megabytesPerSecond(packetCount(delimitedTotal) * kPacketSize, start);

    // The echo thread starts before the clock, so thread creation is not counted in the round
    // trips.
    std::thread echoer([&] { echo(peer.socket(), roundTrips); });
    start = Clock::now();
    char byte = 'p';
    for (int i = 0; i < roundTrips; ++i) {
        boost::asio::write(client, boost::asio::buffer(&byte, 1));
        boost::asio::read(client, boost::asio::buffer(&byte, 1));
    }
    figures.roundTripUs = secondsSince(start) * 1e6 / roundTrips;
    // Plain sockets have no plug-in, so they repeat their own figures. The plug-in columns of
    // `ratios` then compare against these.
    figures.adapterRoundTripUs = figures.roundTripUs;
    figures.adapterReceiveMBps = figures.receiveMBps;
    echoer.join();
    return figures;
}

// Runs one bridge operation to completion on the caller's context.
void complete(boost::asio::io_context& io, const std::function<void(std::function<void()>)>& start) {
    // Starts the operation with a handler that sets `done`, then drives the context until it has
    // no work left. `restart` is needed because the previous `run` left the context stopped. If
    // `run` returns without the handler having run, the run ends.
    bool done = false;
    start([&done] { done = true; });
    // Without this call, `run` would return at once from the second operation on.
    io.restart();
    io.run();
    if (!done) {
        std::fprintf(stderr, "bridge operation did not complete\n");
        std::exit(1);
    }
}

void check(const boost::system::error_code& error) {
    if (error) {
        std::fprintf(stderr, "bridge error: %s\n", error.message().c_str());
        std::exit(1);
    }
}

// Ends the run when a read brought other bytes than the peer sent.
void expectSize(std::size_t expected, const std::vector<char>& data) {
    if (data.size() != expected) {
        std::fprintf(stderr, "bridge read %zu bytes instead of %zu\n", data.size(), expected);
        std::exit(1);
    }
}

// The adapter's own blocking calls on this thread, one byte each way.
double adapterRoundTripUs(SerialAdapter& adapter, tcp::socket& peer, int roundTrips) {
    // Uses the same echo peer as the bridge's round trip, but calls the plug-in's blocking `send`
    // and `getReceived` directly, without the context.
    std::thread echoer([&] { echo(peer, roundTrips); });
    const Clock::time_point start = Clock::now();
    std::vector<char> reply;
    for (int i = 0; i < roundTrips; ++i) {
        reply.clear();
        // A failed call or a reply other than one byte ends the run.
        if (!adapter.send(std::vector<char>{'a'}) || !adapter.getReceived(reply, 1, 10000) ||
            reply.size() != 1) {
            std::fprintf(stderr, "socket adapter round trip failed\n");
            std::exit(1);
        }
    }
    const double us = secondsSince(start) * 1e6 / roundTrips;
    echoer.join();
    return us;
}

// The adapter's own blocking reads on this thread, as large as a call can ask.
double adapterReceiveMBps(SerialAdapter& adapter, tcp::socket& peer, std::size_t total) {
    const Clock::time_point start = Clock::now();
    std::thread sender([&] { source(peer, total); });
    std::vector<char> data;
    data.reserve(kChunkSize);
    // `got` grows by what each call actually returned, which may be less than asked. An empty
    // reply counts as a failure so the loop cannot spin forever.
    for (std::size_t got = 0; got < total; got += data.size()) {
        data.clear();
        if (!adapter.getReceived(data, static_cast<unsigned short>(std::min(kChunkSize, total - got)),
                                 10000) ||
            data.empty()) {
            std::fprintf(stderr, "socket adapter receive failed\n");
            std::exit(1);
        }
    }
    sender.join();
    return megabytesPerSecond(total, start);
}

Figures measureBridge(std::size_t total, std::size_t delimitedTotal, int roundTrips) {
    Peer peer;
    // The adapter is created before anyone accepts. The accept thread starts before `open`, so the
    // adapter's connect finds a listener.
    boost::shared_ptr<SerialAdapter> adapter = SerialAdapterFactory::getInstance(
        SerialAdapterFactory::SocketSerial, "127.0.0.1:" + std::to_string(peer.port()));
    std::thread acceptor([&] { peer.accept(); });
    if (!adapter->open()) {
        std::fprintf(stderr, "socket adapter did not open\n");
        std::exit(1);
    }
    acceptor.join();
    boost::asio::io_context io;
    SerialAsyncIoObject bridge(io);
    bridge.setAdapter(adapter);
    // No operation below has a deadline, so only errors end a transfer early.
    const SerialAsyncWrapper::Deadline noDeadline = SerialAsyncIoObject::noDeadline();

    Figures figures;
    Clock::time_point start = Clock::now();
    std::thread receiver([&] { sink(peer.socket(), total); });
    const std::vector<char> chunk(kChunkSize, 'y');
    for (std::size_t sent = 0; sent < total; sent += kChunkSize) {
        // The last piece is trimmed to what is left of `total`, as in `source`.
        const std::vector<char> piece(chunk.begin(), chunk.begin() + std::min(kChunkSize, total - sent));
        // One write is in flight at a time, and each waits for its handler before the next starts.
        // The rate therefore includes the per-operation cost of starting and driving the context.
        complete(io, [&](std::function<void()> done) {
            bridge.asyncWrite(piece, noDeadline, [done](const boost::system::error_code& error) {
                check(error);
                done();
            });
        });
    }
    receiver.join();
    figures.sendMBps = megabytesPerSecond(total, start);

    start = Clock::now();
    std::thread sender([&] { source(peer.socket(), total); });
    for (std::size_t got = 0; got < total;) {
        // Asks for exactly the bytes still owed, up to one chunk. `expectSize` then requires the
        // read to return exactly that count.
        const std::size_t count = std::min(kChunkSize, total - got);
        complete(io, [&](std::function<void()> done) {
            bridge.asyncRead(count, noDeadline,
                             [count, done](const boost::system::error_code& error, std::vector<char> data) {
                                 check(error);
                                 expectSize(count, data);
                                 done();
                             });
        });
        got += count;
    }
    sender.join();
    figures.receiveMBps = megabytesPerSecond(total, start);

    start = Clock::now();
    std::thread packetSender([&] { packetSource(peer.socket(), delimitedTotal); });
    for (std::size_t i = 0; i < packetCount(delimitedTotal); ++i) {
        complete(io, [&](std::function<void()> done) {
            // The expected size includes the delimiter: 4095 'x' bytes plus '#'.
            bridge.asyncReadUntilDelimiter(
                kDelimiter, noDeadline,
                [done](const boost::system::error_code& error, std::vector<char> data) {
                    check(error);
                    expectSize(kPacketSize, data);
                    done();
                });
        });
    }
    packetSender.join();
    figures.delimitedMBps = megabytesPerSecond(packetCount(delimitedTotal) * kPacketSize, start);

    std::thread echoer([&] { echo(peer.socket(), roundTrips); });
    start = Clock::now();
    for (int i = 0; i < roundTrips; ++i) {
        complete(io, [&](std::function<void()> done) {
            // The read is started from the write's handler, so `run` keeps going until the byte
            // has come back. Each `complete` times one full round trip.
            bridge.asyncWrite(std::vector<char>{'p'}, noDeadline,
                              [&bridge, noDeadline, done](const boost::system::error_code& error) {
                                  check(error);
                                  bridge.asyncRead(
                                      1, noDeadline,
                                      [done](const boost::system::error_code& readError, std::vector<char>) {
                                          check(readError);
                                          done();
                                      });
                              });
        });
    }
    figures.roundTripUs = secondsSince(start) * 1e6 / roundTrips;
    echoer.join();
    // The bridge's work is cancelled before the adapter is called directly on the same connection.
    bridge.cancel();
    // The plug-in's own figures come after the bridge ones, over the same connection and peer.
    figures.adapterRoundTripUs = adapterRoundTripUs(*adapter, peer.socket(), roundTrips);
    figures.adapterReceiveMBps = adapterReceiveMBps(*adapter, peer.socket(), total);
    return figures;
}

// Bridge over plain, per figure: above 1 is faster for rates, slower for the round trip.
Figures ratios(const Figures& bridge, const Figures& plain) {
    // The plug-in columns are divided by the plain round trip and receive rate, since plain
    // sockets have no plug-in figures of their own.
    return Figures{bridge.sendMBps / plain.sendMBps,
                   bridge.receiveMBps / plain.receiveMBps,
                   bridge.delimitedMBps / plain.delimitedMBps,
                   bridge.roundTripUs / plain.roundTripUs,
                   bridge.adapterRoundTripUs / plain.roundTripUs,
                   bridge.adapterReceiveMBps / plain.receiveMBps};
}

void printRow(const char* name, const Figures& figures) {
    std::printf("%-26s %10.1f %10.1f %12.1f %12.1f %12.1f %12.1f\n", name, figures.sendMBps,
                figures.receiveMBps, figures.delimitedMBps, figures.roundTripUs, figures.adapterRoundTripUs,
                figures.adapterReceiveMBps);
}

void printRatios(const char* name, const Figures& figures) {
    std::printf("%-26s %10.3f %10.3f %12.3f %12.3f %12.3f %12.3f\n", name, figures.sendMBps,
                figures.receiveMBps, figures.delimitedMBps, figures.roundTripUs, figures.adapterRoundTripUs,
                figures.adapterReceiveMBps);
}

// One figure of every round: its median, minimum and maximum.
struct Spread {
    double median;
    double low;
    double high;
};

// Collects the chosen member from each round through the member pointer and sorts them. With an
// even count the upper of the two middle values is the median; for 4 rounds that is index 2.
// `rounds` is at least 1, so the vector is never empty.
Spread spread(const std::vector<Figures>& rounds, double Figures::*figure) {
    std::vector<double> values;
    for (const Figures& round : rounds) {
        values.push_back(round.*figure);
    }
    std::sort(values.begin(), values.end());
    return Spread{values[values.size() / 2], values.front(), values.back()};
}

void printSpread(const char* name, const std::vector<Figures>& rounds, double Figures::*figure) {
    const Spread s = spread(rounds, figure);
    std::printf("  %-24s median %7.3f   range %7.3f .. %7.3f\n", name, s.median, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
    const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    // Decimal megabytes, matching `megabytesPerSecond`.
    const std::size_t total = megabytes * 1000 * 1000;
    // The delimited test moves a sixteenth of the data. With 32 MB that is 2,000,000 bytes, or 488
    // packets, and the header's integer division prints it as 1 MB.
    const std::size_t delimitedTotal = total / 16;
    std::printf(
        "loopback, %zu MB each way, %zu MB in %zu-byte delimited replies, %d one-byte round trips, "
        "%d rounds\n",
        megabytes, packetCount(delimitedTotal) * kPacketSize / 1000000, kPacketSize, roundTrips, rounds);
    std::printf("%-26s %10s %10s %12s %12s %12s %12s\n", "", "send MB/s", "recv MB/s", "delim MB/s",
                "round trip us", "plug-in rt us", "plug-in MB/s");
    std::vector<Figures> all;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first spreads the machine's drift over both.
        Figures plain, bridge;
        // Even rounds measure plain sockets first and odd rounds the bridge first.
        if (round % 2 == 0) {
            plain = measurePlain(total, delimitedTotal, roundTrips);
            bridge = measureBridge(total, delimitedTotal, roundTrips);
        } else {
            bridge = measureBridge(total, delimitedTotal, roundTrips);
            plain = measurePlain(total, delimitedTotal, roundTrips);
        }
        std::printf("round %d\n", round + 1);
        printRow("  plain blocking sockets", plain);
        printRow("  bridge + socket plug-in", bridge);
        // Only the ratios are kept for the summary; the raw figures of each round are printed and
        // dropped.
        all.push_back(ratios(bridge, plain));
        printRatios("  ratio bridge/plain", all.back());
    }
    std::printf("ratios bridge/plain over %d rounds (rates: higher is better; round trip: lower is better)\n",
                rounds);
    printSpread("send", all, &Figures::sendMBps);
    printSpread("receive", all, &Figures::receiveMBps);
    printSpread("receive delimited", all, &Figures::delimitedMBps);
    printSpread("one-byte round trip", all, &Figures::roundTripUs);
    printSpread("plug-in alone round trip", all, &Figures::adapterRoundTripUs);
    printSpread("plug-in alone receive", all, &Figures::adapterReceiveMBps);
    return 0;
}
