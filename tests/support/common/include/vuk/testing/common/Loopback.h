#pragma once

// Helpers for tests and benchmarks whose peers meet on 127.0.0.1.
class Loopback {
public:
    // A port on which nothing listened a moment ago. Another process may take
    // it before the caller binds it: callers that can, try again.
    static unsigned short freePort();
    // True when something accepts a TCP connection on the port right now.
    static bool acceptsConnections(unsigned short port);
};
