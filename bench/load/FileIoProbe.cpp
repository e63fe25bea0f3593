// fileio-probe: runs a GDB client (vuk-gdb --run or gdb-multiarch) through a
// relay to a GDB server whose target writes lines through semihosting, and
// measures per File-I/O write request: the client's turnaround (from the end
// of the "Fwrite" request to the start of its "F" answer, memory reads in
// between included) and the latency from the request to the line on the
// client's standard output or error (the k-th "line " line belongs to the
// k-th request). "{port}" in the command becomes the relay's port. Prints:
//   requests N turnaround-median-us T stdout-latency-median-us L
// Usage: fileio-probe SERVER_PORT COMMAND [ARGS...]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

const int kIdleLimitMs = 60000;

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

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The payloads of the complete packets in `stream`, which keeps what is left.
std::vector<std::string> takePackets(std::string& stream) {
    std::vector<std::string> packets;
    for (;;) {
        const std::size_t start = stream.find('$');
        const std::size_t hash = stream.find('#', start == std::string::npos ? 0 : start);
        if (start == std::string::npos || hash == std::string::npos || hash + 3 > stream.size()) {
            if (start != std::string::npos) {
                stream.erase(0, start);
            } else {
                stream.clear();
            }
            return packets;
        }
        packets.push_back(stream.substr(start + 1, hash - start - 1));
        stream.erase(0, hash + 3);
    }
}

// Moves what is readable from `from` to `to` and appends it to `copy`; false when `from` ended.
bool relay(int from, int to, std::string& copy) {
    char buffer[65536];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    copy.append(buffer, static_cast<std::size_t>(got));
    for (ssize_t sent = 0; sent < got;) {
        const ssize_t put = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
        if (put <= 0) {
            return false;
        }
        sent += put;
    }
    return true;
}

pid_t startClient(char** command, unsigned short port, int& output) {
    std::vector<std::string> args;
    for (char** arg = command; *arg; ++arg) {
        std::string text = *arg;
        const std::size_t at = text.find("{port}");
        if (at != std::string::npos) {
            text.replace(at, 6, std::to_string(port));
        }
        args.push_back(text);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // gdb in batch mode writes the target's output to its standard error.
        ::dup2(pipeEnds[1], 1);
        ::dup2(pipeEnds[1], 2);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::close(pipeEnds[0]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    output = pipeEnds[0];
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fileio-probe SERVER_PORT COMMAND [ARGS...]\n");
        return 2;
    }
    const int listener = loopbackSocket();
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("fileio-probe: listen");
        return 1;
    }
    int output = -1;
    const pid_t child = startClient(argv + 2, ntohs(address.sin_port), output);
    pollfd waiting{listener, POLLIN, 0};
    if (child < 0 || ::poll(&waiting, 1, kIdleLimitMs) != 1) {
        std::fprintf(stderr, "fileio-probe: no client\n");
        return 1;
    }
    const int client = ::accept(listener, nullptr, nullptr);
    const int server = loopbackSocket();
    const sockaddr_in upstream = loopback(static_cast<unsigned short>(std::atoi(argv[1])));
    if (client < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
        std::perror("fileio-probe: connect");
        return 1;
    }

    std::vector<Clock::time_point> requests;
    std::vector<double> turnarounds;
    std::vector<double> latencies;
    std::string fromServer;
    std::string fromClient;
    std::string lines;
    std::size_t linesSeen = 0;
    bool awaitingAnswer = false;
    bool connected = true;
    while (connected || output >= 0) {
        pollfd fds[3] = {
            {connected ? client : -1, POLLIN, 0}, {connected ? server : -1, POLLIN, 0}, {output, POLLIN, 0}};
        if (::poll(fds, 3, kIdleLimitMs) <= 0) {
            break;
        }
        // Each stream is stamped as it is read, so that one wake-up does not give two events one time.
        if (fds[1].revents) {
            connected = relay(server, client, fromServer);
            const Clock::time_point now = Clock::now();
            for (const std::string& packet : takePackets(fromServer)) {
                if (packet.compare(0, 7, "Fwrite,") == 0) {
                    requests.push_back(now);
                    awaitingAnswer = true;
                }
            }
        }
        if (fds[0].revents) {
            connected = relay(client, server, fromClient) && connected;
            const Clock::time_point now = Clock::now();
            for (const std::string& packet : takePackets(fromClient)) {
                if (awaitingAnswer && !packet.empty() && packet[0] == 'F') {
                    turnarounds.push_back(micros(now - requests.back()));
                    awaitingAnswer = false;
                }
            }
        }
        if (fds[2].revents) {
            char buffer[65536];
            const ssize_t got = ::read(output, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(output);
                output = -1;
                continue;
            }
            const Clock::time_point now = Clock::now();
            lines.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end = lines.find('\n'); end != std::string::npos; end = lines.find('\n')) {
                if (lines.compare(0, 5, "line ") == 0 && linesSeen < requests.size()) {
                    latencies.push_back(micros(now - requests[linesSeen++]));
                }
                lines.erase(0, end + 1);
            }
        }
    }
    ::close(client);
    ::close(server);
    ::close(listener);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::printf("requests %zu turnaround-median-us %.0f stdout-latency-median-us %.0f\n", requests.size(),
                median(turnarounds), median(latencies));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
