#include "RelayChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <iostream>

#include "ErrorName.h"
#include "ServerCommand.h"
#include "vuk/common/ThreadName.h"
#include "vuk/gdb/transport/SerialAdapterFactory.h"

namespace {

const char* const kThreadName = "RelayChild IoService";
// Per write to the IPC channel, which takes a write whole or refuses it.
const std::size_t kWriteChunk = 16 * 1024;
// Output waiting for the channel; beyond it the pipes are not read, so a
// server that writes faster than the loader prints waits on its pipe.
const std::size_t kMaxPending = 64 * 1024;
// A longer stretch without a newline is forwarded as it is.
const std::size_t kMaxLine = 64 * 1024;
const boost::chrono::milliseconds kRetryPause(1);
// How long a server's end waits for its last output before it is reported.
const boost::chrono::milliseconds kExitReportDelay(500);
// How long a stop may take, after the grace period, to deliver what the server had written.
const boost::chrono::milliseconds kStopFlushTimeout(2000);
const boost::chrono::milliseconds kServerGrace(2000);

// A pipe whose both ends are closed on exec in every process but the server.
bool makePipe(int fds[2], std::string& error) {
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        return true;
    }
    error = boost::system::system_category().message(errno) + ".";
    return false;
}

}  // namespace

RelayChild::Pipe::Pipe(boost::asio::io_context& ioContext, RelayMessage::Kind outputStream)
    : descriptor(ioContext), stream(outputStream), buffer(), state(PipeState::Ended) {}

RelayChild::RelayChild(std::string command, std::string channel)
    : mCommand(std::move(command)),
      mChannel(std::move(channel)),
      mParent(::getppid()),
      mIpc(mIoContext),
      mSignals(mIoContext, SIGTERM, SIGINT, SIGHUP),
      mRetryTimer(mIoContext),
      mExitReportTimer(mIoContext),
      mGraceTimer(mIoContext),
      mStopTimer(mIoContext),
      mPipes{{Pipe(mIoContext, RelayMessage::Kind::Stdout), Pipe(mIoContext, RelayMessage::Kind::Stderr)}},
      mConnected(false),
      mWriting(false),
      mStopping(false),
      mServerEndReported(false) {
    mSignals.add(SIGCHLD);
}

RelayChild::~RelayChild() {
    if (mThread.joinable()) {
        boost::asio::post(mIoContext, [this] { finish(); });
        mThread.join();
    }
}

bool RelayChild::run() {
    mAdapter = SerialAdapterFactory::getInstance(SerialAdapterFactory::IpcSerial, mChannel);
    if (!mAdapter->open()) {
        std::cout << "Unable to open IPC port as client. " << errorDescription(*mAdapter) << std::endl;
        return false;
    }
    std::cout << "IPC adapter opened from child process." << std::endl;
    mConnected = true;
    mIpc.setAdapter(mAdapter);
    // Listening before the server starts, so that its end is never missed.
    waitForSignals();
    // From this thread, which lives as long as the relay: the server's
    // parent-death signal follows the thread that started it.
    startServer();
    readIpc();
    for (Pipe& pipe : mPipes) {
        if (pipe.descriptor.is_open()) {
            readPipe(pipe);
        }
    }
    writeNext();
    mThread = boost::thread([this] {
        nameThisThread(kThreadName);
        mIoContext.run();
    });
    mThread.join();
    std::cout << "Child process has terminated." << std::endl;
    mServer.stop(kServerGrace);
    mAdapter->close();
    return true;
}

void RelayChild::startServer() {
    std::string error;
    if (spawnServer(error)) {
        return;
    }
    queue(RelayMessage::error("Unable to start GDB server. " + error));
    mServerEndReported = true;
}

bool RelayChild::spawnServer(std::string& error) {
    ForkedProgram::Options options;
    if (!ServerCommand::split(mCommand, options.argv, error) ||
        !ServerCommand::findProgram(options.argv[0], ServerCommand::searchPath(), options.path, error)) {
        return false;
    }
    int out[2];
    int err[2];
    if (!makePipe(out, error)) {
        return false;
    }
    if (!makePipe(err, error)) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    options.stdoutFd = out[1];
    options.stderrFd = err[1];
    options.ownProcessGroup = true;
    // In place before the server runs: even a kill of loader and relay at
    // once right after the start leaves nothing of the group behind.
    if (mKeeper.start(mParent, ::getpid())) {
        options.joinGroup = mKeeper.group();
    }
    // The relay gone means nobody can stop the server any more: it goes at once.
    options.parentDeathSignal = SIGKILL;
    const bool started = mServer.start(options);
    ::close(out[1]);
    ::close(err[1]);
    mPipes[0].descriptor.assign(out[0]);
    mPipes[1].descriptor.assign(err[0]);
    if (!started) {
        for (Pipe& pipe : mPipes) {
            pipe.descriptor.close();
        }
        error = mServer.failedError() == E2BIG
                    ? ServerCommand::tooLong(mCommand.size())
                    : (boost::format("'%1%': %2%.") % options.argv[0] %
                       boost::system::system_category().message(mServer.failedError()))
                          .str();
        return false;
    }
    return true;
}

// Nothing is expected from the loader: any byte or error ends the relay.
void RelayChild::readIpc() {
    mIpc.asyncRead(
        1, SerialAsyncIoObject::noDeadline(),
        [this](const boost::system::error_code& error, const std::vector<char>&) { onIpc(error); });
}

void RelayChild::onIpc(const boost::system::error_code& error) {
    if (!mConnected) {
        return;
    }
    std::cout << "ipc_receive_child = " << errorName(error) << std::endl;
    finish();
}

void RelayChild::readPipe(Pipe& pipe) {
    pipe.state = PipeState::Reading;
    pipe.descriptor.async_read_some(boost::asio::buffer(pipe.buffer),
                                    [this, &pipe](const boost::system::error_code& error,
                                                  std::size_t length) { onPipe(pipe, error, length); });
}

void RelayChild::onPipe(Pipe& pipe, const boost::system::error_code& error, std::size_t length) {
    if (!mConnected) {
        return;
    }
    if (error) {
        // End of file: the last bytes go too, ended like a line, so that they
        // do not run into the loader's own.
        pipe.state = PipeState::Ended;
        if (!pipe.line.empty()) {
            queue(RelayMessage::output(pipe.stream, pipe.line + "\n"));
            pipe.line.clear();
            writeNext();
        }
        if (!mStopping && mServer.poll() && !mServerEndReported && pipesEnded()) {
            reportServerEnd();
        }
        finishIfFlushed();
        return;
    }
    pipe.line.append(pipe.buffer.data(), length);
    queueLines(pipe);
    if (mPending.size() < kMaxPending) {
        readPipe(pipe);
    } else {
        pipe.state = PipeState::Paused;
    }
    writeNext();
}

void RelayChild::queueLines(Pipe& pipe) {
    std::size_t begin = 0;
    for (std::size_t newline; (newline = pipe.line.find('\n', begin)) != std::string::npos;
         begin = newline + 1) {
        queue(RelayMessage::output(pipe.stream, pipe.line.substr(begin, newline + 1 - begin)));
    }
    pipe.line.erase(0, begin);
    while (pipe.line.size() >= kMaxLine) {
        queue(RelayMessage::output(pipe.stream, pipe.line.substr(0, kMaxLine)));
        pipe.line.erase(0, kMaxLine);
    }
}

void RelayChild::queue(const std::string& message) { mPending += message; }

// One write in flight. The adapter takes a write whole or not at all; one it
// refuses (its queue is full) goes again a moment later, so every byte leaves
// exactly once and in order.
void RelayChild::writeNext() {
    if (mWriting || mPending.empty() || !mConnected) {
        return;
    }
    const std::size_t count = std::min(kWriteChunk, mPending.size());
    mWriting = true;
    mIpc.asyncWrite(std::vector<char>(mPending.begin(), mPending.begin() + count),
                    SerialAsyncIoObject::noDeadline(),
                    [this, count](const boost::system::error_code& error) { onWritten(error, count); });
}

void RelayChild::onWritten(const boost::system::error_code& error, std::size_t count) {
    mWriting = false;
    if (!mConnected) {
        return;
    }
    if (error) {
        mRetryTimer.expires_after(kRetryPause);
        mRetryTimer.async_wait([this](const boost::system::error_code& waitError) {
            if (!waitError) {
                writeNext();
            }
        });
        return;
    }
    mPending.erase(0, count);
    resumePipes();
    writeNext();
    finishIfFlushed();
}

void RelayChild::resumePipes() {
    for (Pipe& pipe : mPipes) {
        if (pipe.state == PipeState::Paused && mPending.size() < kMaxPending) {
            readPipe(pipe);
        }
    }
}

void RelayChild::waitForSignals() {
    mSignals.async_wait(
        [this](const boost::system::error_code& error, int number) { onSignal(error, number); });
}

void RelayChild::onSignal(const boost::system::error_code& error, int number) {
    if (error || !mConnected) {
        return;
    }
    if (number == SIGCHLD) {
        onServerEnded();
    } else if (number == SIGINT && ::getppid() == mParent) {
        // A Ctrl-C on the terminal reaches the loader too, which decides: it
        // interrupts a running target and then stops the relay in order, or it
        // ends, and its death signal (SIGTERM) brings the relay here again.
    } else if (::getppid() == mParent) {
        beginStop();
    } else {
        // The loader is gone (its death signal): nobody reads any more.
        finish();
    }
    if (mConnected) {
        waitForSignals();
    }
}

// Reported once its output has ended too, so that its last lines come first.
void RelayChild::onServerEnded() {
    if (!mServer.poll() || mServerEndReported || mStopping) {
        return;
    }
    if (pipesEnded()) {
        reportServerEnd();
        return;
    }
    mExitReportTimer.expires_after(kExitReportDelay);
    mExitReportTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error && mConnected && !mServerEndReported) {
            reportServerEnd();
        }
    });
}

void RelayChild::reportServerEnd() {
    mServerEndReported = true;
    const int status = mServer.status();
    if (WIFSIGNALED(status)) {
        queue(RelayMessage::number(RelayMessage::Kind::Signal, WTERMSIG(status)));
    } else {
        queue(RelayMessage::number(RelayMessage::Kind::Exit, WEXITSTATUS(status)));
    }
    writeNext();
}

// The loader asked to stop: the server's group is told to end, and what it
// writes until its output ends (within the grace period, after which it is
// killed) still goes out.
void RelayChild::beginStop() {
    if (mStopping) {
        return;
    }
    mStopping = true;
    mServer.signalGroup(SIGTERM);
    mGraceTimer.expires_after(kServerGrace);
    mGraceTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            mServer.signalGroup(SIGKILL);
        }
    });
    mStopTimer.expires_after(kServerGrace + kStopFlushTimeout);
    mStopTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) {
            finish();
        }
    });
    finishIfFlushed();
}

void RelayChild::finishIfFlushed() {
    if (mStopping && mPending.empty() && !mWriting && pipesEnded()) {
        finish();
    }
}

bool RelayChild::pipesEnded() const {
    return std::all_of(mPipes.begin(), mPipes.end(),
                       [](const Pipe& pipe) { return pipe.state == PipeState::Ended; });
}

// Ends every pending operation; the I/O context then runs out of work.
void RelayChild::finish() {
    if (!mConnected.exchange(false)) {
        return;
    }
    mIpc.cancel();
    boost::system::error_code ignored;
    for (Pipe& pipe : mPipes) {
        pipe.descriptor.close(ignored);
    }
    mSignals.cancel(ignored);
    mRetryTimer.cancel();
    mExitReportTimer.cancel();
    mGraceTimer.cancel();
    mStopTimer.cancel();
}
