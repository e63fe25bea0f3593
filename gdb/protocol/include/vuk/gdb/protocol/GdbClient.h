#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vuk/common/SerialAdapter.h"
#include "vuk/gdb/protocol/GdbsPacketAdapter.h"

class GdbInstructions;

// The loader's connection to a GDB server: owns the I/O context, stacks the
// socket transport, the asynchronous bridge, the packet adapter and the request
// layer, and converts values to the target's byte order. ImageDownload
// (gdb/download) takes an image to the target over it.
// Every operation is called from one thread, which runs the context while it
// waits for a reply; only while the target runs after asyncCont() does an I/O
// thread of its own run it.
class GdbClient {
public:
    GdbClient(std::string connection, bool littleEndian, int lauSize);
    GdbClient(const GdbClient&) = delete;
    GdbClient& operator=(const GdbClient&) = delete;
    // Closes the client: no thread or connection outlives it.
    ~GdbClient();

    // Server console output, handed over on the thread that runs the I/O
    // context (see above); set before open().
    void setConsoleHandler(GdbsPacketAdapter::ConsoleHandler handler);
    // Connects and negotiates the session; on failure the client is closed
    // again and getLastError() holds what the transport reported, if anything.
    bool open();
    // Cancels both channels (ending a pending stop-reply wait), joins the I/O
    // thread, runs what the cancelled transfers left and releases the
    // connections. Safe when not open.
    void close();
    // The channel for the next request: the main one, or a second connection
    // while the target runs after asyncCont().
    bool getInstructionsChannel(boost::shared_ptr<GdbInstructions>& channel);

    // How long opening a connection may wait for the server to accept; 5000 ms unless set.
    void setConnectTimeout(unsigned timeoutMs) { mConnectTimeoutMs = timeoutMs; }
    unsigned getConnectTimeout() const { return mConnectTimeoutMs; }

    // The PacketSize from the server's qSupported reply; 0 when it named none.
    std::size_t getPacketSize() const { return mPacketSize; }

    bool isRunning() const { return mRunning; }
    void asyncContinueIndication(bool stopped);

    bool getSupported();
    bool startNoAckMode(std::string& reply);
    // Sends "R", then synchronises with "?": whatever the server answers to
    // "R", if anything, is taken there and cannot be taken for a later reply.
    bool restart();
    // Whether every reply since open() or restart() answered its own request:
    // no packet came unasked, and a "?" round trip finds no reply ahead of its
    // own. Either way the line is in step afterwards. False also when the
    // session ends.
    bool checkReplies();
    bool step();
    bool cont(unsigned timeoutMs);
    bool asyncCont();
    bool remoteCommand(const std::string& command, std::string& output);
    bool readObject(const std::string& object, const std::string& annex, std::string& content);
    bool flashErase(std::uint32_t address, std::uint32_t length);
    bool flashWrite(std::uint32_t address, const std::vector<std::uint8_t>& data);
    bool flashDone();

    bool readMemory(std::uint32_t address, std::size_t count, std::vector<std::uint8_t>& data);
    bool readMemory(std::uint32_t address, std::size_t count, std::vector<std::uint16_t>& values);
    bool readMemory(std::uint32_t address, std::size_t count, std::vector<std::uint32_t>& values);
    // rawData: "X" with binary data, else "M" with hexadecimal data.
    bool writeMemory(std::uint32_t address, const std::vector<std::uint8_t>& data, bool rawData);
    bool writeMemory(std::uint32_t address, const std::vector<std::uint16_t>& values);
    bool writeMemory(std::uint32_t address, const std::vector<std::uint32_t>& values);
    bool readRegister(unsigned reg, std::uint32_t& value);
    bool writeRegister(unsigned reg, std::uint32_t value);

    // "qCRC": the server's CRC-32 of a memory range. The first reply that is
    // not "C" and eight hexadecimal digits marks it unsupported for the rest
    // of the session, and every later call fails without a request.
    bool computeCrc(std::uint32_t address, std::uint32_t length, std::uint32_t& crc);
    bool hasCrc() const { return mCrc; }
    // Whether the server took QStartNoAckMode.
    bool isNoAck() const { return mNoAck; }

    // Why the last open() failed.
    const std::string& getLastError() const { return mLastError; }
    // Empty while the session stands; else a sentence on what ended it (a lost
    // connection, no answer in time, a protocol violation). Once ended, every
    // operation fails without touching the transport.
    std::string getSessionError() const;
    // Whether what ended the session is a protocol violation rather than a
    // lost connection or a time-out.
    bool brokeProtocol() const;

private:
    // One connection to the server, top to bottom.
    struct Channel {
        boost::shared_ptr<GdbInstructions> instructions;
        boost::shared_ptr<GdbsPacketAdapter> packets;
        boost::shared_ptr<SerialAdapter> transport;
    };

    bool openChannel(Channel& channel);
    // The main channel's error while the session stands, or what ended it.
    boost::system::error_code sessionFailure() const;
    std::size_t strayCount() const;
    // Joins the I/O thread once the target stopped; the caller runs the context again.
    void stopIoThread();
    void runIoContext();

    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    // Declared first, so destroyed last: every bridge and packet adapter of the
    // channels below is registered on it.
    boost::asio::io_context mIoContext;
    boost::shared_ptr<WorkGuard> mWork;
    Channel mMain;
    Channel mSecond;
    boost::thread mThread;
    std::string mConnection;
    bool mLittleEndian;
    int mLauSize;
    unsigned mConnectTimeoutMs;
    std::string mLastError;
    std::atomic<bool> mRunning{false};
    GdbsPacketAdapter::ConsoleHandler mConsoleHandler;
    std::size_t mPacketSize = 0;
    bool mCrc = true;
    bool mNoAck = false;
    // Stray packets accounted for by the last restart() or checkReplies().
    std::size_t mKnownStrays = 0;
};
