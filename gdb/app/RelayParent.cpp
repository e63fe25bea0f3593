#include "RelayParent.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/format.hpp>
#include <boost/system/error_code.hpp>
#include <iostream>

#include "ErrorName.h"
#include "RelayChannel.h"
#include "vuk/gdb/transport/SerialAdapterFactory.h"

namespace {

const char* const kThreadName = "RelayParent IoService";
// Longer than any relay line: 64 KiB of output in Base64 and its frame.
const std::size_t kMaxLine = 128 * 1024;
// The relay's own bounds (delivering output, then the server's grace period,
// then its channel's flush) with room to spare.
const boost::chrono::milliseconds kRelayStopTimeout(8000);
const boost::chrono::milliseconds kKillWait(2000);
const boost::chrono::milliseconds kPollPause(10);

// How a process ended, for a message.
std::string ending(int status) {
    if (WIFSIGNALED(status)) {
        return (boost::format("signal %1%") % WTERMSIG(status)).str();
    }
    return (boost::format("status %1%") % WEXITSTATUS(status)).str();
}

}  // namespace

RelayParent::RelayParent()
    : mIpc(mIoContext),
      mChildSignal(mIoContext, SIGCHLD),
      mConnected(false),
      mStopping(false),
      mLinkEnded(false),
      mServerFailed(false),
      mServerPid(0),
      mLineTooLong(false) {}

RelayParent::~RelayParent() { stop(); }

bool RelayParent::start(const std::string& serverCommand) {
    RelayChannel::removeStaleSegments();
    const std::string channel = RelayChannel::nameForThisProcess();
    if (!openChannel(channel)) {
        return false;
    }
    // Listening before the fork, so that an early end of the relay is seen.
    waitForChild();
    if (!startRelay(serverCommand, channel)) {
        closeChannel();
        return false;
    }
    readIpc();
    mThread = boost::thread([this] {
        pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
        mIoContext.run();
    });
    return true;
}

bool RelayParent::openChannel(const std::string& channel) {
    mAdapter = SerialAdapterFactory::getInstance(SerialAdapterFactory::IpcSerial, channel);
    if (!mAdapter->setParameter("is_server", "")) {
        std::cout << "Unable to set 'is_server' parameter" << std::endl;
        return false;
    }
    if (!mAdapter->open()) {
        std::string description;
        int detail = 0;
        mAdapter->getErrorDescription(mAdapter->getErrorCode(), description, &detail);
        std::cout << "Unable to open IPC port as server. " << description << std::endl;
        return false;
    }
    std::cout << "IPC adapter opened from parent process." << std::endl;
    mConnected = true;
    mIpc.setAdapter(mAdapter);
    return true;
}

// vuk-gdb itself in relay mode. Its death signal ends it with this process;
// it then stops the server.
bool RelayParent::startRelay(const std::string& serverCommand, const std::string& channel) {
    ChildProcess::Options options;
    options.path = boost::dll::program_location().string();
    options.argv = {options.path, "load", "--process=" + serverCommand, "--ipc-port=" + channel};
    options.parentDeathSignal = SIGTERM;
    if (mRelay.start(options)) {
        return true;
    }
    switch (mRelay.failedStage()) {
        case ChildProcess::Stage::Pipe:
        case ChildProcess::Stage::Fork:
            std::cout << "Unable to start child process (first fork)." << std::endl;
            break;
        case ChildProcess::Stage::DevNull:
            std::cout << "Unble to open /dev/null." << std::endl;
            break;
        case ChildProcess::Stage::Dup2:
            std::cout << "dup2 call failed." << std::endl;
            break;
        default:
            std::cout << "Exec error: " << mRelay.failedError() << ", "
                      << boost::system::system_category().message(mRelay.failedError()) << std::endl;
            break;
    }
    return false;
}

// One byte, or all but one of those already waiting: a counted read that meets
// the end of the link drops what it gathered, and the end counts as waiting.
void RelayParent::readIpc() {
    const int waiting = mAdapter->numReceivedCharsAvailable();
    mIpc.asyncRead(static_cast<std::size_t>(std::max(1, waiting - 1)), SerialAsyncIoObject::noDeadline(),
                   [this](const boost::system::error_code& error, const std::vector<char>& data) {
                       onIpc(error, data);
                   });
}

void RelayParent::onIpc(const boost::system::error_code& error, const std::vector<char>& data) {
    if (!mConnected) {
        return;
    }
    if (error) {
        mLinkEnded = true;
        if (!mStopping) {
            std::cout << "ipc_receive_parent: " << errorName(error) << std::endl;
        }
        return;
    }
    for (char byte : data) {
        handleByte(byte);
    }
    readIpc();
}

void RelayParent::handleByte(char byte) {
    if (byte == '\n') {
        if (!mLineTooLong) {
            handleMessage(RelayMessage::parse(mLine));
        }
        mLine.clear();
        mLineTooLong = false;
    } else if (mLine.size() < kMaxLine) {
        mLine += byte;
    } else {
        mLineTooLong = true;
    }
}

void RelayParent::handleMessage(const RelayMessage& message) {
    switch (message.kind()) {
        case RelayMessage::Kind::Stdout:
            std::cout << message.text() << std::flush;
            break;
        case RelayMessage::Kind::Stderr:
            std::cerr << message.text() << std::flush;
            break;
        case RelayMessage::Kind::Error:
            serverFailedWith(message.text());
            break;
        case RelayMessage::Kind::Exit:
            std::cerr << "GDB server exited with status " << message.value() << "." << std::endl;
            // A server may hand over to a process of its own and leave with success.
            if (message.value() != 0) {
                mServerFailed = true;
            }
            break;
        case RelayMessage::Kind::Signal:
            serverFailedWith((boost::format("GDB server was killed by signal %1%.") % message.value()).str());
            break;
        case RelayMessage::Kind::ServerPid:
            mServerPid = message.value();
            break;
        case RelayMessage::Kind::Unknown:
            break;
    }
}

void RelayParent::serverFailedWith(const std::string& report) {
    std::cerr << report << std::endl;
    mServerFailed = true;
}

void RelayParent::waitForChild() {
    mChildSignal.async_wait([this](const boost::system::error_code& error, int) { onChildSignal(error); });
}

void RelayParent::onChildSignal(const boost::system::error_code& error) {
    if (error || !mConnected) {
        return;
    }
    if (mRelay.poll()) {
        relayEnded();
    } else {
        waitForChild();
    }
}

void RelayParent::relayEnded() {
    if (mStopping) {
        return;
    }
    serverFailedWith("GDB server relay ended unexpectedly (" + ending(mRelay.status()) + ").");
    killOrphanedServer();
}

// A relay that was killed could not stop its server; the server died with it,
// but processes the server started may still be in its group.
void RelayParent::killOrphanedServer() {
    const int server = mServerPid;
    if (server > 0 && WIFSIGNALED(mRelay.status())) {
        ::kill(-server, SIGKILL);
    }
}

void RelayParent::stop() {
    if (!mThread.joinable()) {
        closeChannel();
        return;
    }
    mStopping = true;
    mRelay.signal(SIGTERM);
    waitForRelayEnd();
    mConnected = false;
    mIpc.cancel();
    boost::system::error_code ignored;
    mChildSignal.cancel(ignored);
    mThread.join();
    closeChannel();
}

// The relay delivers what the server wrote, stops the server, closes its end
// of the link and exits; one that takes too long is killed.
void RelayParent::waitForRelayEnd() {
    const boost::chrono::steady_clock::time_point deadline =
        boost::chrono::steady_clock::now() + kRelayStopTimeout;
    for (;;) {
        const bool ended = mRelay.poll();
        // Only a relay that ended in order has closed the link; then its last lines follow.
        if ((ended && (mLinkEnded || mRelay.status() != 0)) ||
            boost::chrono::steady_clock::now() >= deadline) {
            break;
        }
        boost::this_thread::sleep_for(kPollPause);
    }
    if (!mRelay.poll()) {
        mRelay.signal(SIGKILL);
        mRelay.waitFor(kKillWait);
    }
    killOrphanedServer();
}

void RelayParent::closeChannel() {
    mConnected = false;
    if (mAdapter) {
        mIpc.cancel();
        mAdapter->close();
        mAdapter.reset();
    }
}
