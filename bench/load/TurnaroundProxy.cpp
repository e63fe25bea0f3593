// turnaround-proxy: relays one GDB remote connection between a client and a
// server on 127.0.0.1 and measures the client's turnaround: the time from the
// last byte of a reply to the start of the client's next packet. Prints its
// listening port as one line, serves one connection, then prints one line:
//   packets N turnaround-median-us T turnaround-p90-us U server-median-us S
// (server: from the start of a packet to the first byte of the answer).
// Usage: turnaround-proxy SERVER_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

// Neither side may leave the proxy waiting longer than this for anything.
const int kIdleLimitMs = 30000;

int loopbackSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * double(values.size() - 1))];
}

// Copies what is readable on `from` to `to`; false when `from` ended.
bool forward(int from, int to, bool& sawPacketStart) {
    char buffer[65536];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    sawPacketStart = std::memchr(buffer, '$', static_cast<std::size_t>(got)) != nullptr;
    for (ssize_t sent = 0; sent < got;) {
        const ssize_t put = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
        if (put <= 0) {
            return false;
        }
        sent += put;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: turnaround-proxy SERVER_PORT\n");
        return 2;
    }
    const int listener = loopbackSocket();
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("turnaround-proxy: listen");
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, kIdleLimitMs) != 1) {
        std::fprintf(stderr, "turnaround-proxy: no client\n");
        return 1;
    }
    const int client = ::accept(listener, nullptr, nullptr);
    const int server = loopbackSocket();
    const sockaddr_in upstream = loopback(static_cast<unsigned short>(std::atoi(argv[1])));
    if (client < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
        std::perror("turnaround-proxy: connect");
        return 1;
    }

    std::vector<double> turnarounds;
    std::vector<double> serverTimes;
    Clock::time_point lastReply{};
    Clock::time_point lastRequest{};
    bool replySinceRequest = false;
    bool requestAnswered = true;
    std::size_t packets = 0;
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, kIdleLimitMs) <= 0) {
            break;
        }
        bool packetStart = false;
        if (fds[1].revents) {
            if (!forward(server, client, packetStart)) {
                break;
            }
            const Clock::time_point now = Clock::now();
            if (!requestAnswered) {
                serverTimes.push_back(micros(now - lastRequest));
                requestAnswered = true;
            }
            lastReply = now;
            replySinceRequest = true;
        }
        if (fds[0].revents) {
            if (!forward(client, server, packetStart)) {
                break;
            }
            if (packetStart) {
                const Clock::time_point now = Clock::now();
                ++packets;
                if (replySinceRequest && packets > 1) {
                    turnarounds.push_back(micros(now - lastReply));
                }
                lastRequest = now;
                replySinceRequest = false;
                requestAnswered = false;
            }
        }
    }
    ::close(client);
    ::close(server);
    ::close(listener);
    std::printf("packets %zu turnaround-median-us %.0f turnaround-p90-us %.0f server-median-us %.0f\n",
                packets, percentile(turnarounds, 0.5), percentile(turnarounds, 0.9),
                percentile(serverTimes, 0.5));
    return 0;
}
