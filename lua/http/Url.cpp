#include "Url.h"

#include <algorithm>
#include <cctype>

namespace vuk::http {
namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Bytes that would change the request line: a URL with them is refused.
bool breaksRequestLine(const std::string& text) {
    // The explicit length of 5 includes the zero byte, where a plain literal would end before it.
    return text.find_first_of(std::string("\r\n\t \0", 5)) != std::string::npos;
}

}  // namespace

bool Url::parse(const std::string& text, std::string& message) {
    std::string reason;
    size_t schemeEnd = text.find("://");
    std::string scheme = schemeEnd == std::string::npos ? "" : lowered(text.substr(0, schemeEnd));
    if (schemeEnd == std::string::npos) {
        reason = "not an absolute URL";
    } else if (scheme == "https") {
        reason = "https is not supported, this client is loopback only";
    } else if (scheme != "http") {
        reason = "only http:// URLs are supported";
    } else if (breaksRequestLine(text)) {
        reason = "a URL with spaces, tabs, line breaks or zero bytes cannot be sent";
    } else {
        size_t start = schemeEnd + 3;
        size_t end = text.find_first_of("/?#", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The fragment belongs to the client; it is never sent.
        mTarget = text.substr(end, text.find('#', end) - end);
        if (mTarget.empty()) {
            mTarget = "/";
        }
        if (mTarget.front() != '/') {
            mTarget.insert(0, "/");
        }
        parseAuthority(text.substr(start, end - start), reason);
    }
    if (reason.empty()) {
        return true;
    }
    message = text + ": " + reason;
    return false;
}

bool Url::parseAuthority(const std::string& authority, std::string& reason) {
    // Anything up to the last '@' is user information and is dropped.
    size_t at = authority.rfind('@');
    std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
    std::string portText;
    bool hasPort = false;
    // The host is stored without its brackets, and text after "]" other than ":port" is ignored.
    if (!hostPort.empty() && hostPort.front() == '[') {
        size_t close = hostPort.find(']');
        if (close == std::string::npos) {
            reason = "unterminated IPv6 address";
            return false;
        }
        mHost = hostPort.substr(1, close - 1);
        hasPort = close + 1 < hostPort.size() && hostPort[close + 1] == ':';
        if (hasPort) {
            portText = hostPort.substr(close + 2);
        }
    } else {
        // The last colon separates the port, so "localhost:8080" gives host "localhost" and port
        // 8080.
        size_t colon = hostPort.rfind(':');
        hasPort = colon != std::string::npos;
        mHost = hostPort.substr(0, colon);
        if (hasPort) {
            portText = hostPort.substr(colon + 1);
        }
    }
    if (mHost.empty()) {
        reason = "no host";
        return false;
    }
    if (!hasPort || portText.empty()) {
        return true;
    }
    // Decimal 1 to 65535 only: no service names, no numbers that wrap around.
    bool digits = portText.size() <= 5 && std::all_of(portText.begin(), portText.end(),
                                                      [](unsigned char c) { return std::isdigit(c); });
    // The five-digit limit keeps stoi from overflowing. "99999" passes it but fails the range
    // check, and "080" is stored as "80".
    int number = digits ? std::stoi(portText) : 0;
    if (number < 1 || number > 65535) {
        reason = "'" + portText + "' is not a port number (1 to 65535)";
        return false;
    }
    mPort = std::to_string(number);
    mPortNumber = number;
    return true;
}

// Used in messages; IPv6 hosts get their brackets back, as in "[::1]:8080".
std::string Url::authority() const { return (isIpv6() ? "[" + mHost + "]" : mHost) + ":" + mPort; }

}  // namespace vuk::http
