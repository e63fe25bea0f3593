#pragma once

#include <atomic>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/future.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/PacketAdapter.h"

// Blocking GDB requests over a packet adapter: each operation builds the
// request text, waits on a promise that the adapter's handler fulfils on the
// I/O thread, and judges the reply. Never call these from that I/O thread,
// and run one at a time per adapter. With setRunsIoContext(true), the
// caller's thread is the I/O thread while it waits. Time-outs are in milliseconds, 0 = none;
// they bound the wait for the reply, not for the confirmation. Requests given
// no time-out get kDefaultReplyTimeoutMs, so that no exchange waits for ever.
class GdbInstructions {
public:
    typedef boost::function<void(bool)> ContinueCallback;

    // Characters before the data of an "X" or "M" request: the letter, address, ",", length, ":".
    static constexpr std::size_t kMemoryWriteHeader = 19;
    // Characters before the data of a "vFlashWrite:" request: the name, address, ":".
    static constexpr std::size_t kFlashWriteHeader = 21;
    // Long enough for any request a loader makes of a live server, short enough
    // that a server which stopped answering fails the run within seconds.
    static constexpr unsigned kDefaultReplyTimeoutMs = 5000;
    // Replies "?" may find ahead of its own before the line counts as out of step for good.
    static constexpr unsigned kMaxSkippedReplies = 8;
    // Largest object a qXfer read takes: far beyond any real target description
    // or memory map, small enough that a hostile server cannot exhaust memory.
    static constexpr std::size_t kMaxObjectSize = 4u << 20;

    explicit GdbInstructions(boost::shared_ptr<PacketAdapter> adapter);
    virtual ~GdbInstructions() = default;

    static void appendByte(std::string& text, unsigned value);
    // Always true; text that is not hexadecimal yields 0.
    static bool parseHex(std::string text, unsigned& value);
    // The low-order 32 bits of a register's bytes: the first byte is the least
    // significant for a little-endian target, the last one for a big-endian one.
    static std::uint32_t registerValue(const std::vector<std::uint8_t>& bytes, bool littleEndian);

    // The caller's thread runs the adapter's I/O context while a request waits,
    // which spares each round trip two thread switches. Only for a context
    // that no other thread runs meanwhile.
    void setRunsIoContext(bool runs) { mRunsIoContext = runs; }

    bool sendRequest(std::string request);
    bool sendRequestAndWaitForResponse(std::string request, std::string& reply, unsigned timeoutMs);
    void cancel();
    // Why the last request failed below the level of its reply: the transport's
    // error, a time-out, or a protocol violation (EPROTO: a reply that cannot
    // belong to the request; EFBIG: an object over kMaxObjectSize). Success when
    // the server answered, even with an error reply.
    boost::system::error_code getLastFailure() const { return mLastFailure; }
    // True when the server answered the last request with the empty "not supported" reply.
    bool wasUnsupported() const { return mUnsupported; }

    bool getSupported();
    // The same, keeping the server's feature list.
    bool getSupported(std::string& features);
    bool startNoAckMode(std::string& reply);
    bool restart();
    // Sends "?" and takes packets until a stop reply, which no other request
    // of a stopped target gets: the line is then in step. skipped counts the
    // packets before it (late or extra replies to earlier requests).
    bool synchronise(unsigned& skipped);
    bool readMemory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& data,
                    unsigned timeoutMs = 0);
    bool writeMemory(std::uint32_t address, std::vector<std::uint8_t> data, unsigned timeoutMs = 0);
    bool writeMemoryX(std::uint32_t address, std::vector<std::uint8_t> data, unsigned timeoutMs = 0);
    // "qCRC": the server's CRC-32 of a memory range. False for any reply other
    // than "C" and eight hexadecimal digits, such as the empty one of a server without it.
    bool computeCrc(std::uint32_t address, std::uint32_t length, std::uint32_t& crc, unsigned timeoutMs);
    bool readRegister(unsigned reg, std::vector<std::uint8_t>& data);
    bool writeRegister(unsigned reg, std::vector<std::uint8_t> data);
    bool step();
    bool blockingContinue(unsigned timeoutMs);
    bool remoteCommand(std::string command, std::string& output, unsigned timeoutMs);
    bool readObject(std::string object, std::string annex, std::string& content);
    bool flashErase(std::uint32_t address, std::uint32_t length, unsigned timeoutMs);
    bool flashWrite(std::uint32_t address, std::vector<std::uint8_t> data, unsigned timeoutMs);
    bool flashDone(unsigned timeoutMs);
    // Sends "c" and returns once it is confirmed; the callback later gets true
    // for the stop reply, false when the wait fails or is cancelled.
    bool asyncContinue(unsigned timeoutMs, ContinueCallback callback);

    // How a wait for the target's stop reply ended.
    enum class StopWait { Stopped, Woken, Failed };
    // Sends what resumes the target ("c", or the answer to a File-I/O request)
    // and starts waiting, without a deadline, for the stop reply that ends the
    // run: the target may run as long as it likes.
    bool resume(std::string packet);
    // Runs the I/O context until the stop reply comes (Stopped) or, once
    // `woken` is set, returns Woken with the wait still pending, so that a
    // later call takes its reply. Failed when the session ended.
    StopWait waitForStop(std::string& reply, std::atomic<bool>& woken);

private:
    // The context the caller runs while it waits, or none.
    boost::asio::io_context* waitingContext();
    boost::system::error_code put(const PacketDataUnitPtr& unit);
    bool exchange(const std::string& request, std::string& reply, unsigned timeoutMs = 0);
    bool exchangeOk(const std::string& request, unsigned timeoutMs = 0);
    // The next packet without a request; false on a transport error or time-out.
    bool receive(std::string& reply, unsigned timeoutMs);
    static bool isStopReply(const std::string& reply);
    // Hexadecimal data of an even length; an error reply fails plainly, any
    // other text is a reply to some other request.
    bool parseHexBytes(const std::string& reply, std::vector<std::uint8_t>& data);
    bool protocolError(int code);
    static bool isErrorReply(const std::string& reply);
    static void appendWord(std::string& text, std::uint32_t value);
    static void appendHexData(std::string& text, const std::vector<std::uint8_t>& data);
    static std::string addressAndLength(std::uint32_t address, std::uint32_t length);

    boost::shared_ptr<PacketAdapter> mAdapter;
    // The pending stop reply after resume(); invalid while none is awaited.
    boost::unique_future<std::pair<boost::system::error_code, std::string>> mStopReply;
    boost::system::error_code mLastFailure;
    bool mUnsupported = false;
    bool mRunsIoContext = false;
};
