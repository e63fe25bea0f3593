#pragma once

#include <string>

namespace vuk::http {

// An "http://host[:port][/path][?query][#fragment]" URL for the loopback
// client. The host must be an IP literal or "localhost": nothing is looked
// up by name, so no lookup leaves the machine or outlasts the deadline.
class Url {
public:
    // false, with message (the URL, ": " and what is wrong), when the URL is
    // not one the client takes.
    bool parse(const std::string& text, std::string& message);

    const std::string& host() const { return mHost; }  // without brackets
    const std::string& port() const { return mPort; }
    int portNumber() const { return mPortNumber; }
    // Path and query, never the fragment.
    const std::string& target() const { return mTarget; }
    bool isIpv6() const { return mHost.find(':') != std::string::npos; }
    // "host:port" with an IPv6 host in brackets.
    std::string authority() const;

private:
    bool parseAuthority(const std::string& authority, std::string& reason);

    std::string mHost;
    std::string mPort = "80";
    int mPortNumber = 80;
    std::string mTarget = "/";
};

}  // namespace vuk::http
