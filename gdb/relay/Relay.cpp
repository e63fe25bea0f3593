#include "vuk/gdb/relay/Relay.h"

#include <boost/chrono/system_clocks.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "RelayChild.h"
#include "RelayParent.h"
#include "ServerCommand.h"
#include "vuk/gdb/protocol/GdbClient.h"

namespace po = boost::program_options;

namespace {

// One connection attempt; short, so that a failed server ends the wait soon.
const boost::chrono::milliseconds kConnectAttempt(200);

// The relay of this run, if a server was started.
boost::shared_ptr<RelayParent>& parentRelay() {
    static boost::shared_ptr<RelayParent> relay;
    return relay;
}

// What can be told before anything starts: the relay would only fail later.
bool checkServerOptions(const po::variables_map& options, std::string& error) {
    if (options["server-start-delay"].as<int>() < 0) {
        error = "--server-start-delay must not be negative.";
        return false;
    }
    std::vector<std::string> words;
    std::string path;
    if (!ServerCommand::split(options["server-cmd"].as<std::string>(), words, error) ||
        !ServerCommand::findProgram(words[0], ServerCommand::searchPath(), path, error)) {
        error = "Unable to start GDB server. " + error;
        return false;
    }
    return true;
}

}  // namespace

bool startServerRelay(const po::variables_map& options) {
    std::string error;
    if (!checkServerOptions(options, error)) {
        std::cerr << error << std::endl;
        return false;
    }
    const bool json = options.count("json") && options["json"].as<bool>();
    boost::shared_ptr<RelayParent> relay = boost::make_shared<RelayParent>(json ? std::cerr : std::cout);
    if (!relay->start(options["server-cmd"].as<std::string>())) {
        return false;
    }
    parentRelay() = relay;
    return true;
}

bool runRelay(const po::variables_map& options) {
    RelayChild relay(options["process"].as<std::string>(), options["ipc-port"].as<std::string>());
    return relay.run();
}

void setServerOutputHandler(boost::function<void(const std::string& text)> handler) {
    const boost::shared_ptr<RelayParent> relay = parentRelay();
    if (relay) {
        relay->setOutputHandler(std::move(handler));
    }
}

void stopServerRelay() {
    boost::shared_ptr<RelayParent> relay;
    relay.swap(parentRelay());
    if (relay) {
        relay->stop();
    }
}

// Never a separate probe: a server that serves one client (as QEMU's stub
// does) would take the probe for its session.
bool connectClient(GdbClient& client, const po::variables_map& options) {
    const boost::shared_ptr<RelayParent> relay = parentRelay();
    if (!relay) {
        return client.open();
    }
    typedef boost::chrono::steady_clock Clock;
    const unsigned defaultTimeoutMs = client.getConnectTimeout();
    // The start delay, then the usual connect time-out, as a server had when the
    // loader slept through the delay before connecting.
    const Clock::time_point deadline = Clock::now() +
                                       boost::chrono::milliseconds(options["server-start-delay"].as<int>()) +
                                       boost::chrono::milliseconds(defaultTimeoutMs);
    bool connected = false;
    while (!connected && !relay->serverFailed()) {
        const Clock::duration remaining = deadline - Clock::now();
        const long long attemptMs = boost::chrono::duration_cast<boost::chrono::milliseconds>(
                                        std::min<Clock::duration>(remaining, kConnectAttempt))
                                        .count();
        client.setConnectTimeout(static_cast<unsigned>(std::max<long long>(1, attemptMs)));
        connected = client.open();
        if (Clock::now() >= deadline) {
            break;
        }
    }
    client.setConnectTimeout(defaultTimeoutMs);
    return connected;
}
