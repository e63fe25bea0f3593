// Throughput and 1-byte round-trip latency through the bridge and the socket
// plug-in on loopback, beside a plain pair of blocking sockets.
//   vuk_transport_bench [megabytes=32] [round-trips=2000]

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/thread.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vuk/gdb/transport/SerialAdapterFactory.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

namespace {

using boost::asio::ip::tcp;
typedef boost::chrono::steady_clock Clock;

const std::size_t ChunkSize = 65535;

double secondsSince(Clock::time_point start) {
    return boost::chrono::duration<double>(Clock::now() - start).count();
}

// The far end: a plain blocking socket served on its own thread.
class Peer {
public:
    Peer() : mAcceptor(mIo, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), mSocket(mIo) {}

    unsigned short port() const { return mAcceptor.local_endpoint().port(); }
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

void sink(tcp::socket& socket, std::size_t total) {
    std::vector<char> buffer(ChunkSize);
    for (std::size_t got = 0; got < total;) {
        got += socket.read_some(boost::asio::buffer(buffer));
    }
}

void source(tcp::socket& socket, std::size_t total) {
    const std::vector<char> buffer(ChunkSize, 'x');
    for (std::size_t sent = 0; sent < total; sent += ChunkSize) {
        boost::asio::write(socket, boost::asio::buffer(buffer.data(), std::min(ChunkSize, total - sent)));
    }
}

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
    double roundTripUs;
};

// Plain blocking sockets: the physical reference.
Figures measurePlain(std::size_t total, int roundTrips) {
    Peer peer;
    boost::asio::io_context io;
    tcp::socket client(io);
    boost::thread acceptor([&] { peer.accept(); });
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), peer.port()));
    client.set_option(tcp::no_delay(true));
    acceptor.join();

    Figures figures;
    Clock::time_point start = Clock::now();
    boost::thread receiver([&] { sink(peer.socket(), total); });
    source(client, total);
    receiver.join();
    figures.sendMBps = total / 1e6 / secondsSince(start);

    start = Clock::now();
    boost::thread sender([&] { source(peer.socket(), total); });
    sink(client, total);
    sender.join();
    figures.receiveMBps = total / 1e6 / secondsSince(start);

    boost::thread echoer([&] { echo(peer.socket(), roundTrips); });
    start = Clock::now();
    char byte = 'p';
    for (int i = 0; i < roundTrips; ++i) {
        boost::asio::write(client, boost::asio::buffer(&byte, 1));
        boost::asio::read(client, boost::asio::buffer(&byte, 1));
    }
    figures.roundTripUs = secondsSince(start) * 1e6 / roundTrips;
    echoer.join();
    return figures;
}

// Runs one bridge operation to completion on the caller's context.
void complete(boost::asio::io_context& io, const std::function<void(std::function<void()>)>& start) {
    bool done = false;
    start([&done] { done = true; });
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

Figures measureBridge(std::size_t total, int roundTrips) {
    Peer peer;
    boost::shared_ptr<SerialAdapter> adapter = SerialAdapterFactory::getInstance(
        SerialAdapterFactory::SocketSerial, "127.0.0.1:" + std::to_string(peer.port()));
    boost::thread acceptor([&] { peer.accept(); });
    if (!adapter->open()) {
        std::fprintf(stderr, "socket adapter did not open\n");
        std::exit(1);
    }
    acceptor.join();
    boost::asio::io_context io;
    SerialAsyncIoObject bridge(io);
    bridge.setAdapter(adapter);
    const SerialAsyncWrapper::Deadline noDeadline = SerialAsyncIoObject::noDeadline();

    Figures figures;
    Clock::time_point start = Clock::now();
    boost::thread receiver([&] { sink(peer.socket(), total); });
    const std::vector<char> chunk(ChunkSize, 'y');
    for (std::size_t sent = 0; sent < total; sent += ChunkSize) {
        const std::vector<char> piece(chunk.begin(), chunk.begin() + std::min(ChunkSize, total - sent));
        complete(io, [&](std::function<void()> done) {
            bridge.asyncWrite(piece, noDeadline, [done](const boost::system::error_code& error) {
                check(error);
                done();
            });
        });
    }
    receiver.join();
    figures.sendMBps = total / 1e6 / secondsSince(start);

    start = Clock::now();
    boost::thread sender([&] { source(peer.socket(), total); });
    for (std::size_t got = 0; got < total;) {
        const std::size_t count = std::min(ChunkSize, total - got);
        complete(io, [&](std::function<void()> done) {
            bridge.asyncRead(count, noDeadline,
                             [done](const boost::system::error_code& error, std::vector<char>) {
                                 check(error);
                                 done();
                             });
        });
        got += count;
    }
    sender.join();
    figures.receiveMBps = total / 1e6 / secondsSince(start);

    boost::thread echoer([&] { echo(peer.socket(), roundTrips); });
    start = Clock::now();
    for (int i = 0; i < roundTrips; ++i) {
        complete(io, [&](std::function<void()> done) {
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
    return figures;
}

void print(const char* name, const Figures& figures) {
    std::printf("%-28s %10.1f %10.1f %12.1f\n", name, figures.sendMBps, figures.receiveMBps,
                figures.roundTripUs);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
    const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 2000;
    const std::size_t total = megabytes * 1000 * 1000;
    std::printf("loopback, %zu MB each way, %d one-byte round trips\n", megabytes, roundTrips);
    std::printf("%-28s %10s %10s %12s\n", "", "send MB/s", "recv MB/s", "round trip us");
    print("plain blocking sockets", measurePlain(total, roundTrips));
    print("bridge + socket plug-in", measureBridge(total, roundTrips));
    return 0;
}
