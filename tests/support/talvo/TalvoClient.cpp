/*
 * Blocking TCP client to the loopback interface for tests of a binary request and reply protocol;
 * mFd holds one socket, or -1 when none. Sends go out in chosen chunk sizes. Each wait for input
 * is bounded by mTimeout through poll. readReply takes the leading int32 code and reads exactly
 * the bytes that reply's layout needs, appending all of them, counts included, so the caller can
 * compare the vector byte for byte. Integers are read in host byte order, and every failure
 * returns false instead of throwing.
 */
#include "vuk/testing/talvo/TalvoClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

TalvoClient::TalvoClient(std::chrono::milliseconds timeout) : mTimeout(timeout) {}

TalvoClient::~TalvoClient() { close(); }

bool TalvoClient::connect(unsigned short port) {
    // Any earlier socket is closed first; on any failure mFd is left at -1.
    close();
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        return false;
    }
    const int one = 1;
    ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close();
        return false;
    }
    return true;
}

// An empty buffer sends nothing and returns true, since the loop never runs.
bool TalvoClient::send(const std::vector<char>& bytes) { return sendChunked(bytes, {bytes.size()}); }

bool TalvoClient::sendChunked(const std::vector<char>& bytes, const std::vector<std::size_t>& chunkSizes) {
    std::size_t offset = 0;
    // Chunk sizes repeat cyclically, a size of 0 is raised to 1, and the last chunk is cut to what
    // remains. For example, 10 bytes with sizes {3, 5} go out as 3, 5 and 2.
    for (std::size_t i = 0; offset < bytes.size(); ++i) {
        const std::size_t chunk =
            std::min(std::max<std::size_t>(chunkSizes[i % chunkSizes.size()], 1), bytes.size() - offset);
        std::size_t sent = 0;
        while (sent < chunk) {
            // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE
            // that would end the process.
            const ssize_t n = ::send(mFd, bytes.data() + offset + sent, chunk - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        offset += chunk;
    }
    return true;
}

bool TalvoClient::waitReadable(std::chrono::milliseconds time) {
    pollfd entry{mFd, POLLIN, 0};
    int ready = 0;
    do {
        // An interrupted poll is retried with the full time again.
        ready = ::poll(&entry, 1, static_cast<int>(time.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Appends exactly count bytes after what bytes already holds. Each wait gets the full mTimeout, so
// the total time may exceed it; a closed peer (recv returns 0) gives false.
bool TalvoClient::read(std::vector<char>& bytes, std::size_t count) {
    const std::size_t start = bytes.size();
    bytes.resize(start + count);
    std::size_t received = 0;
    while (received < count) {
        if (!waitReadable(mTimeout)) {
            return false;
        }
        const ssize_t n = ::recv(mFd, bytes.data() + start + received, count - received, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        received += static_cast<std::size_t>(n);
    }
    return true;
}

bool TalvoClient::readInt(std::vector<char>& bytes, std::int32_t& value) {
    if (!read(bytes, sizeof(value))) {
        return false;
    }
    // The value is taken from the four bytes just appended.
    std::memcpy(&value, bytes.data() + bytes.size() - sizeof(value), sizeof(value));
    return true;
}

bool TalvoClient::readCounted(std::vector<char>& bytes, std::size_t elementSize) {
    std::int32_t n = 0;
    // A negative count is rejected; otherwise n times elementSize bytes follow, e.g. n = 3 with
    // 4-byte elements reads 12 bytes.
    return readInt(bytes, n) && n >= 0 && read(bytes, static_cast<std::size_t>(n) * elementSize);
}

bool TalvoClient::readReply(std::vector<char>& reply) {
    reply.clear();
    std::int32_t code = 0;
    if (!readInt(reply, code)) {
        return false;
    }
    std::int32_t samples = 0;
    std::int32_t n = 0;
    // Reply layouts by code: 0 has no body; 3 and 8 have 8 bytes, a counted byte string, then 8 or
    // 12 bytes; 4 has 8 bytes, a sample count, 4 bytes, a counted int32 list and the samples; 5
    // has 4 bytes; 6 has a counted byte string; any other code fails.
    switch (code) {
        case 0:
            return true;
        case 3:
        case 8:
            return read(reply, 8) && readCounted(reply, 1) && read(reply, code == 8 ? 12 : 8);
        case 4:
            return read(reply, 8) && readInt(reply, samples) && samples >= 0 && read(reply, 4) &&
                   readCounted(reply, 4) && read(reply, static_cast<std::size_t>(samples) * 4);
        case 5:
            return read(reply, 4);
        case 6:
            return readCounted(reply, 1);
        case 7: {
            // Code 7: 8 bytes, a count n, n 4-byte entries, then n int32 counts whose sum sizes
            // the tail. For example, n = 2 with counts 1 and 3 ends with 16 bytes and then 4*4+4 =
            // 20 bytes.
            if (!(read(reply, 8) && readInt(reply, n) && n >= 0 &&
                  read(reply, 4 * static_cast<std::size_t>(n)))) {
                return false;
            }
            // Summed in 64 bits so that many large counts cannot overflow; a negative total is
            // rejected.
            std::int64_t total = 0;
            for (std::int32_t i = 0; i < n; ++i) {
                std::int32_t count = 0;
                if (!readInt(reply, count)) {
                    return false;
                }
                total += count;
            }
            return total >= 0 && read(reply, 8 * static_cast<std::size_t>(n)) &&
                   read(reply, 4 * static_cast<std::size_t>(total) + 4);
        }
        default:
            return false;
    }
}

// Any data still arriving is read and dropped. End of stream or a hard error counts as closed,
// while no activity within mTimeout gives false.
bool TalvoClient::waitForClose() {
    char byte = 0;
    for (;;) {
        if (!waitReadable(mTimeout)) {
            return false;
        }
        const ssize_t n = ::recv(mFd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return true;
        }
    }
}

// An orderly close also makes the socket readable, so it counts as not quiet.
bool TalvoClient::staysQuiet(std::chrono::milliseconds time) { return !waitReadable(time); }

// Safe to call repeatedly, because mFd is reset to -1.
void TalvoClient::close() {
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
}
