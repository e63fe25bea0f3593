#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "vuk/common/SerialAdapter.h"

// What the plug-in suites ask of any adapter through its interface alone,
// each wait bounded.
class AdapterProbe {
public:
    typedef std::chrono::steady_clock Clock;

    struct ParameterCase {
        const char* name;
        const char* value;
        bool accepted;
    };
    // setParameter cases for every plug-in that takes "connect_timeout_ms".
    static const std::vector<ParameterCase>& connectTimeoutCases();

    static long long msSince(Clock::time_point start);
    // Gathers exactly count bytes from the adapter, or what came within the time-out.
    static std::string receiveExactly(SerialAdapter& adapter, std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Gathers bytes until the adapter reports the peer's end (true) or the time-out passed.
    static bool receiveUntilEnd(SerialAdapter& adapter, std::string& data,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends everything in pieces of `piece` bytes, sending a refused piece again
    // until it is taken; false if one is still refused after the time-out.
    static bool sendAll(SerialAdapter& adapter, const std::string& data, std::size_t piece,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits up to ten seconds until the adapter holds exactly count bytes.
    static bool waitForBuffered(SerialAdapter& adapter, int count);
    // With "0123456789" on its way from the peer: getReceived takes at most the
    // maximum, oldest first, appends to what the caller holds, and a maximum
    // of 0 answers at once.
    static void expectTakesAtMostTheMaximumOldestFirst(SerialAdapter& adapter);
};
