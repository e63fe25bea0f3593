/*
 * Validates a script's request and turns it into HTTP/1.1 bytes. check rejects methods and header
 * names that are not tokens, values containing CR, LF or a zero byte, and a content-length that
 * differs from the body size. bytes then writes the request line and the script's headers, minus
 * connection and transfer-encoding. It adds Host, Content-Type, Content-Length and Connection:
 * close where they are missing.
 */
#include "HttpRequest.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Url.h"

namespace vuk::http {
namespace {

bool isToken(const std::string& text) {
    static const char kSymbols[] = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        // The c != '\0' test is needed because strchr also matches the terminating zero byte of
        // kSymbols.
        return std::isalnum(c) || (c != '\0' && std::strchr(kSymbols, c));
    });
}

// These names are skipped because bytes always writes its own Connection: close and sends the body
// with a plain length, never chunked.
bool isDropped(const std::string& name) {
    return strcasecmp(name.c_str(), "connection") == 0 || strcasecmp(name.c_str(), "transfer-encoding") == 0;
}

}  // namespace

bool HttpRequest::check(std::string& message) const {
    if (!isToken(method)) {
        message = "the method must be a token (letters, digits and !#$%&'*+-.^_`|~)";
        return false;
    }
    for (const auto& header : headers) {
        if (!isToken(header.first)) {
            message = "the header name '" + header.first + "' is not a token";
            return false;
        }
        if (header.second.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            message = "the value of the header '" + header.first + "' contains a line break or a zero byte";
            return false;
        }
        // A length that disagrees with the body would leave the server waiting or read too much.
        if (strcasecmp(header.first.c_str(), "content-length") == 0 &&
            header.second != std::to_string(body.size())) {
            message = "the header '" + header.first + "' must be the length of the body, " +
                      std::to_string(body.size());
            return false;
        }
    }
    return true;
}

std::string HttpRequest::bytes(const Url& target) const {
    std::string text = method + " " + target.target() + " HTTP/1.1\r\n";
    for (const auto& header : headers) {
        if (!isDropped(header.first)) {
            text += header.first + ": " + header.second + "\r\n";
        }
    }
    if (!hasHeader("host")) {
        std::string host = target.isIpv6() ? "[" + target.host() + "]" : target.host();
        // Port 80 is omitted from the Host header; host ::1 with port 8080 becomes "Host:
        // [::1]:8080".
        text += "Host: " + (target.port() == "80" ? host : host + ":" + target.port()) + "\r\n";
    }
    if (hasBody && !hasHeader("content-type")) {
        text += "Content-Type: application/json\r\n";
    }
    // Added even for an empty body, so a plain GET sends "Content-Length: 0".
    if (!hasHeader("content-length")) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    return text + body;
}

bool HttpRequest::hasHeader(const char* name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return strcasecmp(header.first.c_str(), name) == 0; });
}

}  // namespace vuk::http
