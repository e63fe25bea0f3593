#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vuk::http {

class Url;

// One request of vuk.http.request as the script gave it.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hasBody = false;
    double timeout = 30000;
    double bodyLimit = 64.0 * 1024 * 1024;

    // false, with message, when a method or header would change the request
    // line or the header block: names must be tokens, values hold no CR, LF
    // or zero byte.
    bool check(std::string& message) const;
    // The bytes sent: request line, headers, a blank line and the body.
    std::string bytes(const Url& target) const;

private:
    bool hasHeader(const char* name) const;
};

}  // namespace vuk::http
