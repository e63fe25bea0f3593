/*
 * Runs socat under timeout to make two linked raw pseudo-terminals whose links sit in a temporary
 * directory. start polls until both links exist or socat exits. stop asks socat to end, waits,
 * forces it if needed and removes leftover links. stop returns at once when no process is held, so
 * the destructor's call after an explicit stop does nothing.
 */
#include "vuk/testing/serial/SocatPtyPair.h"

#include <signal.h>

#include <boost/process/search_path.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "vuk/testing/common/Eventually.h"

namespace bp = boost::process;

namespace {

// socat is ended after this even if nobody stops it.
const char* const kLifetimeSeconds = "600";
const std::chrono::seconds kStartDeadline(10);
const std::chrono::seconds kStopDeadline(10);
const std::chrono::milliseconds kPollPause(5);

bool bothExist(const std::string& a, const std::string& b) {
    // An error while checking counts as the link being absent.
    std::error_code ignored;
    return std::filesystem::exists(a, ignored) && std::filesystem::exists(b, ignored);
}

}  // namespace

SocatPtyPair::SocatPtyPair() : mA(mDir.file("A")), mB(mDir.file("B")) { start(); }

SocatPtyPair::~SocatPtyPair() { stop(); }

void SocatPtyPair::start() {
    const boost::filesystem::path socat = bp::search_path("socat");
    if (socat.empty()) {
        throw std::runtime_error("socat is not installed (scripts/install-deps installs it)");
    }
    // timeout passes a TERM on to socat, which then removes its links.
    mSocat.reset(new bp::child(bp::search_path("timeout"), "--kill-after=5", kLifetimeSeconds, socat,
                               "pty,raw,echo=0,link=" + mA, "pty,raw,echo=0,link=" + mB));
    // The result of eventually is not used; the check below decides, and it also covers socat
    // exiting early.
    eventually([&] { return bothExist(mA, mB) || !mSocat->running(); }, kStartDeadline, kPollPause);
    if (!bothExist(mA, mB)) {
        stop();
        throw std::runtime_error("socat did not make its pseudo-terminals");
    }
}

void SocatPtyPair::stop() {
    if (!mSocat) {
        return;
    }
    std::error_code ignored;
    // A plain SIGTERM lets socat clean up, unlike terminate below, which on POSIX sends SIGKILL.
    if (mSocat->running(ignored)) {
        ::kill(mSocat->id(), SIGTERM);
    }
    eventually([&] { return !mSocat->running(ignored); }, kStopDeadline, kPollPause);
    if (mSocat->running(ignored)) {
        mSocat->terminate(ignored);
    }
    mSocat.reset();
    // Runs after every stop, including the one start makes before throwing.
    removeLinks();
}

void SocatPtyPair::removeLinks() {
    // Left behind only by a socat that had to be killed.
    std::error_code ignored;
    std::filesystem::remove(mA, ignored);
    std::filesystem::remove(mB, ignored);
}
