/*
 * Performs one HTTP exchange with a loopback address. perform parses the URL, sets a single
 * deadline, connects, writes the request bytes, and feeds everything received into an
 * HttpResponseReader until the server closes the connection. connectLoopback derives candidate
 * IPv4 and IPv6 addresses from the host text alone and passes each one to tryAddress, which stores
 * a non-blocking socket in mSocket. send, receive and waitFor all share that socket and mDeadline,
 * so perform sets the deadline before any of them runs. Each failure returns false and leaves a
 * readable explanation in message.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "vuk/lua/core/Helpers.h"

namespace vuk::http {
namespace {

// Size of the stack buffer for each recv call; feed appends the bytes it is given, so the same
// buffer is reused on every pass.
constexpr size_t kReadPiece = 8192;

bool isLoopback(const in6_addr& address) {
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return IN6_IS_ADDR_LOOPBACK(&address) ||
           (std::memcmp(address.s6_addr, kMappedPrefix, 12) == 0 && address.s6_addr[12] == 127);
}

}  // namespace

bool HttpClient::perform(HttpResponse& response, std::string& message) {
    if (!mUrl.parse(mRequest.url, message)) {
        return false;
    }
    // The deadline is absolute, so connect, send and receive share one timeout. With a timeout of
    // 5000, a connect that takes 2000 ms leaves at most 3000 ms for the rest.
    mDeadline = monotonicMilliseconds() + mRequest.timeout;
    if (!connectLoopback(message) || !send(mRequest.bytes(mUrl), message)) {
        return false;
    }
    // A HEAD response carries headers only, so the reader stops after them instead of waiting for
    // the body its content-length describes.
    HttpResponseReader reader(mRequest.method == "HEAD", mRequest.bodyLimit);
    if (!receive(reader, message)) {
        return false;
    }
    // response() returns a reference into the reader, so moving from it avoids copying a body that
    // may be up to bodyLimit bytes.
    response = std::move(reader.response());
    return true;
}

// The addresses come from the host text itself: "localhost" is 127.0.0.1
// and ::1, an IP literal is itself, and nothing else is looked up.
bool HttpClient::connectLoopback(std::string& message) {
    const std::string& host = mUrl.host();
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(mUrl.portNumber()));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    bool localhost = strcasecmp(host.c_str(), "localhost") == 0;
    bool tried = false;
    if (localhost || inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        if (localhost) {
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        if ((ntohl(v4.sin_addr.s_addr) >> 24) == 127) {
            tried = true;
            if (tryAddress(&v4, sizeof(v4), message)) {
                return true;
            }
        }
    }
    if (localhost || inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        if (localhost) {
            v6.sin6_addr = in6addr_loopback;
        }
        if (isLoopback(v6.sin6_addr)) {
            tried = true;
            if (tryAddress(&v6, sizeof(v6), message)) {
                return true;
            }
        }
    }
    // A message already set by tryAddress, such as refused or timed out, is more specific than the
    // generic texts below, so it is kept.
    if (!message.empty()) {
        return false;
    }
    // tried separates a loopback host that could not be reached from a host that was never
    // attempted, such as a name or a non-loopback literal.
    message = tried ? mUrl.authority() + ": cannot connect"
                    : host + ": not a loopback address; vuk.http reaches local servers only";
    return false;
}

// Connects to one address within what remains of the deadline; a failure
// records its message unless an earlier address recorded one.
bool HttpClient::tryAddress(const void* address, unsigned length, std::string& message) {
    const auto* socketAddress = static_cast<const sockaddr*>(address);
    // The socket is non-blocking, so connect returns EINPROGRESS and waitFor can bound it by the
    // deadline. The result goes into mSocket, which send and receive use afterwards.
    mSocket = Descriptor::aboveStandard(
        socket(socketAddress->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int err = mSocket.valid() ? 0 : errno;
    if (err == 0) {
        int on = 1;
        setsockopt(mSocket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (connect(mSocket.get(), socketAddress, length) != 0) {
            err = errno;
        }
    }
    // EINPROGRESS means the connect continues in the background. Once the socket is writable,
    // SO_ERROR holds the outcome: 0 on success, or an errno such as ECONNREFUSED.
    if (err == EINPROGRESS) {
        if (!waitFor(POLLOUT)) {
            if (message.empty()) {
                message = mUrl.authority() + ": the connection timed out";
            }
            return false;
        }
        socklen_t size = sizeof(err);
        getsockopt(mSocket.get(), SOL_SOCKET, SO_ERROR, &err, &size);
    }
    if (err == 0) {
        return true;
    }
    if (message.empty()) {
        message = mUrl.authority() + ": " + std::strerror(err);
        if (err == ECONNREFUSED) {
            message += " (nothing is listening there)";
        }
    }
    mSocket.reset();
    return false;
}

// MSG_NOSIGNAL: a server that has closed gives an error, not SIGPIPE.
bool HttpClient::send(const std::string& bytes, std::string& message) {
    // Loops because send may write only part of the buffer. EAGAIN waits for POLLOUT within the
    // deadline, and EINTR simply retries.
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(mSocket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitFor(POLLOUT)) {
                message = "the request timed out while being sent";
                return false;
            }
        } else if (n < 0 && errno != EINTR) {
            message = std::string("cannot send the request: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Reads until the server closes. Data after a complete response is ignored by feed, and n == 0
// lets finish decide whether what arrived is a whole response.
bool HttpClient::receive(HttpResponseReader& reader, std::string& message) {
    char buffer[kReadPiece];
    for (;;) {
        ssize_t n = recv(mSocket.get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
            if (!reader.feed(buffer, static_cast<size_t>(n), message)) {
                return false;
            }
        } else if (n == 0) {
            return reader.finish(message);
        } else if (errno == EAGAIN) {
            if (!waitFor(POLLIN)) {
                message = "the response timed out";
                return false;
            }
        } else if (errno != EINTR) {
            message = std::string("cannot read the response: ") + std::strerror(errno);
            return false;
        }
    }
}

bool HttpClient::waitFor(short events) {
    for (;;) {
        // Recomputed on every pass, so retrying after EINTR never waits past the deadline.
        double remaining = mDeadline - monotonicMilliseconds();
        if (remaining <= 0) {
            return false;
        }
        pollfd entry{mSocket.get(), events, 0};
        // Rounds up so that 0.3 ms remaining still polls for 1 ms rather than 0, and clamps to the
        // largest int that poll accepts.
        int ready = poll(&entry, 1, static_cast<int>(std::min(std::ceil(remaining), 2147483647.0)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace vuk::http
