#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "vuk/common/SerialAdapter.h"
#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/gdb/protocol/GdbInstructions.h"
#include "vuk/gdb/protocol/GdbsPacketAdapter.h"

class PacketBudget;

// The loader's connection to a GDB server: owns the I/O context, stacks the
// socket transport, the asynchronous bridge, the packet adapter and the request
// layer, converts values to the target's byte order and downloads images.
// Every operation is called from one thread, which runs the context while it
// waits for a reply; only while the target runs after asyncCont() does an I/O
// thread of its own run it.
class GdbClient {
public:
    enum class Phase { Erase, Write, Verify };
    // Called on the caller's thread: the phase, and units done of its total
    // (bytes; address units while erasing).
    typedef boost::function<void(Phase, std::uint64_t done, std::uint64_t total)> ProgressHandler;
    // The chunk size that takes the largest chunks the server's PacketSize allows.
    static const unsigned kAutoChunkSize = 0;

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

    // Most data bytes per write request, or kAutoChunkSize; 32 unless set.
    // Whatever is asked, no packet reaches the PacketSize the server named.
    void setChunkSize(unsigned bytes) { mChunkSize = bytes; }
    // The PacketSize from the server's qSupported reply; 0 when it named none.
    std::size_t getPacketSize() const { return mPacketSize; }
    void setProgressHandler(ProgressHandler handler) { mProgress = std::move(handler); }

    bool isRunning() const { return mRunning; }
    void asyncContinueIndication(bool stopped);

    bool getSupported();
    bool startNoAckMode(std::string& reply);
    bool restart();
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
    // Any length, in pieces sized by the server's PacketSize ("m" reads, "M" writes).
    bool readMemoryPieces(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& data);
    bool writeMemoryPieces(std::uint32_t address, const std::vector<std::uint8_t>& data);
    bool readRegister(unsigned reg, std::uint32_t& value);
    bool writeRegister(unsigned reg, std::uint32_t value);

    // Serving a running target on the caller's thread, instead of asyncCont():
    // resume() sends "c" or the answer to a File-I/O request; waitForStop()
    // runs the I/O context until the stop reply comes, or returns Woken once
    // wake() was called (from any thread) with the reply still awaited.
    typedef GdbInstructions::StopWait StopWait;
    bool resume(const std::string& packet);
    StopWait waitForStop(std::string& reply);
    void wake();
    // Sends the interrupt character; the target's stop reply follows.
    bool interrupt();

    // Writes the image to RAM or flash; entry receives the image's entry address.
    bool loadBinary(FirmwareImage& image, unsigned& entry);
    // Reads back what loadBinary() wrote ("qCRC" where the server has it, else
    // "m") and compares it with the image; a difference fails with its address.
    bool verifyBinary(FirmwareImage& image);
    // Why the last open(), loadBinary() or verifyBinary() failed.
    const std::string& getLastError() const { return mLastError; }
    // Empty while the session stands; else a sentence on what ended it (a lost
    // connection, no answer in time, a protocol violation). Once ended, every
    // operation fails without touching the transport.
    std::string getSessionError() const;

private:
    // One connection to the server, top to bottom.
    struct Channel {
        boost::shared_ptr<GdbInstructions> instructions;
        boost::shared_ptr<GdbsPacketAdapter> packets;
        boost::shared_ptr<SerialAdapter> transport;
    };

    bool openChannel(Channel& channel);
    PacketBudget budget(const FirmwareImage& image) const;
    // Data bytes per piece of readMemoryPieces() and writeMemoryPieces(): as many as the PacketSize allows.
    unsigned pieceBytes() const;
    bool loadRam(FirmwareImage& image);
    bool loadFlash(FirmwareImage& image);
    bool eraseFlash(const std::vector<std::tuple<unsigned int, unsigned int>>& ranges);
    // One block's writing or checking, in packets sized by the budget.
    typedef bool (GdbClient::*BlockStep)(std::uint32_t address, const std::vector<std::uint8_t>& data,
                                         const PacketBudget& packets, unsigned lauWidth);
    // Starts the phase and takes every block through the step; false at the first that fails.
    bool eachBlock(Phase phase, const FirmwareImage& image, const FirmwareImage::ImageMap& blocks,
                   BlockStep step);
    bool writeRamChunk(std::uint32_t address, const std::vector<std::uint8_t>& data,
                       const PacketBudget& packets, unsigned lauWidth);
    bool writeFlashChunk(std::uint32_t address, const std::vector<std::uint8_t>& data,
                         const PacketBudget& packets, unsigned lauWidth);
    bool verifyBlock(std::uint32_t address, const std::vector<std::uint8_t>& expected,
                     const PacketBudget& packets, unsigned lauWidth);
    bool crcMatches(std::uint32_t address, const std::vector<std::uint8_t>& expected);
    void startPhase(Phase phase, std::uint64_t total);
    void advance(std::uint64_t units);
    // Sets the download error, with what ended the session if it ended.
    bool failLoad(const std::string& message);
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
    // Set by wake(), taken by waitForStop().
    std::atomic<bool> mWoken{false};
    GdbsPacketAdapter::ConsoleHandler mConsoleHandler;
    // Cleared once the server answers an "X" write with the empty "not supported" reply.
    bool mRawWrites = true;
    // Cleared once the server fails a "qCRC" request; read-back then uses "m".
    bool mCrcReads = true;
    unsigned mChunkSize;
    std::size_t mPacketSize = 0;
    ProgressHandler mProgress;
    Phase mPhase = Phase::Write;
    std::uint64_t mDone = 0;
    std::uint64_t mTotal = 0;
};
