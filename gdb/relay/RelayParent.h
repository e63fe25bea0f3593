#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <iosfwd>
#include <string>
#include <vector>

#include "ForkedProgram.h"
#include "RelayMessage.h"
#include "vuk/common/SerialAdapter.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

// The loader's side of the relay: serves the IPC channel, starts the relay
// process (vuk-gdb itself in relay mode) and prints the server output and
// reports it receives. Knows when the server could not start or failed, so
// that programming can give up at once, and ends relay and server together.
// Processes of the server's tree that lose their parent (all of them, when the
// relay is killed) come to this process, which kills them.
class RelayParent {
public:
    // out takes what the loader's standard output would show: the server's
    // lines and the relay's reports (standard error when stdout carries JSON).
    explicit RelayParent(std::ostream& out);
    // Stops the relay if it still runs.
    ~RelayParent();
    RelayParent(const RelayParent&) = delete;
    RelayParent& operator=(const RelayParent&) = delete;

    // True when the channel is open and the relay process runs.
    bool start(const std::string& serverCommand);
    // The server could not start or ended with a failure, or the relay died.
    bool serverFailed() const { return mServerFailed; }
    // Sees the server's output after it was printed, on the I/O thread; empty to stop.
    typedef boost::function<void(const std::string& text)> OutputHandler;
    void setOutputHandler(OutputHandler handler);
    // Asks the relay to stop, prints what the server wrote until then, and
    // waits (bounded) until relay and server have ended.
    void stop();

private:
    bool openChannel(const std::string& channel);
    bool startRelay(const std::string& serverCommand, const std::string& channel);
    void readIpc();
    void onIpc(const boost::system::error_code& error, const std::vector<char>& data);
    void handleByte(char byte);
    void handleMessage(const RelayMessage& message);
    void observeOutput(const std::string& text);
    void serverFailedWith(const std::string& report);
    void waitForChild();
    void onChildSignal(const boost::system::error_code& error);
    void relayEnded();
    void killAdoptedProcesses();
    void waitForRelayEnd();
    void closeChannel();

    std::ostream& mOut;
    boost::asio::io_context mIoContext;
    SerialAsyncIoObject mIpc;
    boost::asio::signal_set mChildSignal;
    boost::shared_ptr<SerialAdapter> mAdapter;
    ForkedProgram mRelay;
    boost::thread mThread;
    // The relay link counts as up while set; every handler checks it first.
    std::atomic<bool> mConnected;
    std::atomic<bool> mStopping;
    std::atomic<bool> mLinkEnded;
    std::atomic<bool> mServerFailed;

    boost::mutex mOutputMutex;
    OutputHandler mOutputHandler;

    // I/O thread only: the relay line being received.
    std::string mLine;
    bool mLineTooLong;
};
