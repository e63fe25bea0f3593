#pragma once

#include <boost/process/child.hpp>
#include <memory>
#include <string>

#include "vuk/testing/common/TemporaryDirectory.h"

// Two linked pseudo-terminals made by socat, reached through the links A and
// B in a private temporary directory. socat's life is bounded even if the
// test process dies; stop() and start() take the devices away and back.
class SocatPtyPair {
public:
    SocatPtyPair();
    ~SocatPtyPair();
    SocatPtyPair(const SocatPtyPair&) = delete;
    SocatPtyPair& operator=(const SocatPtyPair&) = delete;

    const std::string& deviceA() const { return mA; }
    const std::string& deviceB() const { return mB; }

    // Starts socat and waits until both devices are there; throws if they
    // do not come within ten seconds.
    void start();
    // Ends socat and waits until it has gone.
    void stop();

private:
    void removeLinks();

    TemporaryDirectory mDir;
    std::string mA;
    std::string mB;
    std::unique_ptr<boost::process::child> mSocat;
};
