#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>
#include <string>
#include <vector>

#include "ForkedProgram.h"
#include "GroupKeeper.h"
#include "RelayMessage.h"
#include "vuk/common/SerialAdapter.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

// The relay process: starts the GDB server with its output on pipes and sends
// every output line to the loader over the IPC channel. It ends when the
// loader cuts the link, asks it to stop (SIGTERM, after which everything the
// server had written is still delivered) or is gone; the server is stopped
// with it. All I/O runs on one thread; the I/O objects never outlive it.
class RelayChild {
public:
    RelayChild(std::string command, std::string channel);
    ~RelayChild();
    RelayChild(const RelayChild&) = delete;
    RelayChild& operator=(const RelayChild&) = delete;

    // False only when the channel could not be opened.
    bool run();

private:
    typedef boost::chrono::steady_clock Clock;
    typedef boost::asio::basic_waitable_timer<Clock> Timer;

    enum class PipeState { Reading, Paused, Ended };

    // One output stream of the server.
    struct Pipe {
        Pipe(boost::asio::io_context& ioContext, RelayMessage::Kind stream);

        boost::asio::posix::stream_descriptor descriptor;
        const RelayMessage::Kind stream;
        std::array<char, 4096> buffer;
        std::string line;
        PipeState state;
    };

    void startServer();
    bool spawnServer(std::string& error);
    void readIpc();
    void onIpc(const boost::system::error_code& error);
    void readPipe(Pipe& pipe);
    void onPipe(Pipe& pipe, const boost::system::error_code& error, std::size_t length);
    void queueLines(Pipe& pipe);
    void queue(const std::string& message);
    void writeNext();
    void onWritten(const boost::system::error_code& error, std::size_t count);
    void resumePipes();
    void waitForSignals();
    void onSignal(const boost::system::error_code& error, int number);
    void onServerEnded();
    void reportServerEnd();
    void beginStop();
    void finishIfFlushed();
    void finish();
    bool pipesEnded() const;

    const std::string mCommand;
    const std::string mChannel;
    const pid_t mParent;
    boost::asio::io_context mIoContext;
    SerialAsyncIoObject mIpc;
    boost::asio::signal_set mSignals;
    Timer mRetryTimer;
    Timer mExitReportTimer;
    Timer mGraceTimer;
    Timer mStopTimer;
    std::array<Pipe, 2> mPipes;
    boost::shared_ptr<SerialAdapter> mAdapter;
    // Declared before the server, whose group it leads: it goes last.
    GroupKeeper mKeeper;
    ForkedProgram mServer;
    boost::thread mThread;
    // The link counts as up until the relay ends; every handler checks it first.
    std::atomic<bool> mConnected;

    // I/O thread only.
    std::string mPending;
    bool mWriting;
    bool mStopping;
    bool mServerEndReported;
};
