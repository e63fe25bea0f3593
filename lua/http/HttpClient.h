#pragma once

#include <string>

#include "HttpRequest.h"
#include "HttpResponseReader.h"
#include "Url.h"
#include "vuk/lua/core/Descriptor.h"

namespace vuk::http {

// One HTTP/1.1 exchange with a server on this machine: connect, send, read
// until the server closes, all within one deadline. Only loopback addresses
// are tried, and only IP literals and "localhost" are taken as hosts.
class HttpClient {
public:
    explicit HttpClient(const HttpRequest& request) : mRequest(request) {}

    // false, with message, on any failure.
    bool perform(HttpResponse& response, std::string& message);

private:
    bool connectLoopback(std::string& message);
    bool tryAddress(const void* address, unsigned length, std::string& message);
    bool send(const std::string& bytes, std::string& message);
    bool receive(HttpResponseReader& reader, std::string& message);
    // Waits until the socket is ready for events or the deadline passes; false then.
    bool waitFor(short events);

    const HttpRequest& mRequest;
    Url mUrl;
    Descriptor mSocket;
    double mDeadline = 0;
};

}  // namespace vuk::http
