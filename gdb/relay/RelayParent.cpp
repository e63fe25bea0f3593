#include "RelayParent.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "ErrorName.h"
#include "RelayChannel.h"
#include "ServerCommand.h"
#include "vuk/common/ThreadName.h"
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

// How a process ended, for a message. The relay thread builds its messages
// without stream formatting: the main thread formats at the same time, and
// the standard library's lazily filled character tables are not thread-safe.
std::string ending(int status) {
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(WEXITSTATUS(status));
}

// Children of this process other than those it started: with this process a
// child subreaper, the orphans of the relay's tree.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    const std::string self = std::to_string(::getpid());
    boost::system::error_code error;
    boost::filesystem::directory_iterator entry("/proc", error);
    for (const boost::filesystem::directory_iterator end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (command) state ppid ...": the command may hold blanks and parentheses.
        std::ifstream statFile((entry->path() / "stat").string());
        const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const std::size_t close = stat.rfind(')');
        std::istringstream fields(close == std::string::npos ? std::string() : stat.substr(close + 1));
        std::string state;
        std::string parent;
        if (fields >> state >> parent && parent == self) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

// Waits, bounded, for a killed child to end and reaps it.
void reap(pid_t pid) {
    const boost::chrono::steady_clock::time_point deadline = boost::chrono::steady_clock::now() + kKillWait;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && boost::chrono::steady_clock::now() < deadline) {
        boost::this_thread::sleep_for(kPollPause);
    }
}

}  // namespace

RelayParent::RelayParent(std::ostream& out)
    : mOut(out),
      mIpc(mIoContext),
      mChildSignal(mIoContext, SIGCHLD),
      mConnected(false),
      mStopping(false),
      mLinkEnded(false),
      mServerFailed(false),
      mLineTooLong(false) {}

RelayParent::~RelayParent() { stop(); }

bool RelayParent::start(const std::string& serverCommand) {
    RelayChannel::removeStaleSegments();
    // The server's processes whose parent dies come here, not to init: a
    // killed relay or server leaves nothing that runs on.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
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
        nameThisThread(kThreadName);
        mIoContext.run();
    });
    return true;
}

bool RelayParent::openChannel(const std::string& channel) {
    mAdapter = SerialAdapterFactory::getInstance(SerialAdapterFactory::IpcSerial, channel);
    if (!mAdapter->setParameter("is_server", "")) {
        mOut << "Unable to set 'is_server' parameter" << std::endl;
        return false;
    }
    if (!mAdapter->open()) {
        mOut << "Unable to open IPC port as server. " << errorDescription(*mAdapter) << std::endl;
        return false;
    }
    mOut << "IPC adapter opened from parent process." << std::endl;
    mConnected = true;
    mIpc.setAdapter(mAdapter);
    return true;
}

// vuk-gdb itself in relay mode. Its death signal ends it with this process;
// it then stops the server.
bool RelayParent::startRelay(const std::string& serverCommand, const std::string& channel) {
    ForkedProgram::Options options;
    options.path = boost::dll::program_location().string();
    options.argv = {options.path, "load", "--process=" + serverCommand, "--ipc-port=" + channel};
    options.parentDeathSignal = SIGTERM;
    if (mRelay.start(options)) {
        return true;
    }
    // The command travels to the relay as one argument.
    if (mRelay.failedStage() == ForkedProgram::Stage::Exec && mRelay.failedError() == E2BIG) {
        std::cerr << ServerCommand::tooLong(serverCommand.size()) << std::endl;
        return false;
    }
    switch (mRelay.failedStage()) {
        case ForkedProgram::Stage::Pipe:
        case ForkedProgram::Stage::Fork:
            mOut << "Unable to start child process (first fork)." << std::endl;
            break;
        case ForkedProgram::Stage::DevNull:
            mOut << "Unble to open /dev/null." << std::endl;
            break;
        case ForkedProgram::Stage::Dup2:
            mOut << "dup2 call failed." << std::endl;
            break;
        default:
            mOut << "Exec error: " << mRelay.failedError() << ", "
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
            mOut << "ipc_receive_parent: " << errorName(error) << std::endl;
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
            mOut << message.text() << std::flush;
            observeOutput(message.text());
            break;
        case RelayMessage::Kind::Stderr:
            std::cerr << message.text() << std::flush;
            observeOutput(message.text());
            break;
        case RelayMessage::Kind::Error:
            serverFailedWith(message.text());
            break;
        case RelayMessage::Kind::Exit:
            std::cerr << "GDB server exited with status " + std::to_string(message.value()) + "."
                      << std::endl;
            // A server may hand over to a process of its own and leave with success.
            if (message.value() != 0) {
                mServerFailed = true;
            }
            break;
        case RelayMessage::Kind::Signal:
            serverFailedWith("GDB server was killed by signal " + std::to_string(message.value()) + ".");
            break;
        case RelayMessage::Kind::Unknown:
            break;
    }
}

void RelayParent::setOutputHandler(OutputHandler handler) {
    boost::mutex::scoped_lock lock(mOutputMutex);
    mOutputHandler = std::move(handler);
}

void RelayParent::observeOutput(const std::string& text) {
    boost::mutex::scoped_lock lock(mOutputMutex);
    if (mOutputHandler) {
        mOutputHandler(text);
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
    killAdoptedProcesses();
}

// Whatever of the server's tree outlived its parent is ours now: it goes with
// its process group.
void RelayParent::killAdoptedProcesses() {
    for (pid_t pid : childrenOfThisProcess()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid);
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
    killAdoptedProcesses();
}

void RelayParent::closeChannel() {
    mConnected = false;
    if (mAdapter) {
        mIpc.cancel();
        mAdapter->close();
        mAdapter.reset();
    }
}
