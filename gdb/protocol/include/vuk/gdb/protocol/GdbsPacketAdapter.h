#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/PacketAdapter.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

// The GDB remote serial protocol over the asynchronous bridge: frames
// requests, waits for their acknowledgement, turns received packets into
// indications and acknowledges them. Half duplex: one transfer at a time.
// Every step runs on the bridge's io_context thread. Reads take whatever has
// arrived in one go; packets still waiting when a request is put are stale
// (a late or repeated reply) and are dropped, so that no reply is ever taken
// for the next request's.
class GdbsPacketAdapter : public PacketAdapter {
public:
    // Receives the text of each console-output packet the server sends while
    // a reply is awaited; runs on the I/O thread.
    typedef boost::function<void(const std::string& text)> ConsoleHandler;

    // Largest payload accepted from the peer, before and after run-length
    // expansion (servers announce up to 16 KiB); a longer packet is a protocol
    // error, so a peer that never sends "#" or sends runs that expand without
    // end cannot exhaust memory.
    static constexpr std::size_t kMaxReceivedPayload = 32768;
    // Damaged copies of one packet answered with "-" before giving up, as gdb does.
    static constexpr unsigned kMaxRetransmissions = 3;
    // How long a request waits for the server's "+" in acknowledgement mode.
    static constexpr unsigned kAckTimeoutMs = 5000;

    explicit GdbsPacketAdapter(boost::shared_ptr<SerialAsyncIoObject> bridge);
    GdbsPacketAdapter(const GdbsPacketAdapter&) = delete;
    GdbsPacketAdapter& operator=(const GdbsPacketAdapter&) = delete;

    void cancel() override;
    bool isCanceled() override;
    void asyncPutRequest(const PacketDataUnitPtr& request, Handler handler) override;
    void asyncGetIndication(unsigned timeoutMs, Handler handler) override;
    void getErrorCounters(int* first, int* second) override;
    boost::asio::io_context& getIoContext() override;
    int getMaxPacketSize() override;
    std::string getAdapterName() override;
    bool isFullDuplex() override;
    void setLogHandler(LogHandler handler, int level) override;
    // Set before the first transfer; without one, console output is dropped.
    // The text has its control characters other than newline and tab made visible.
    void setConsoleHandler(ConsoleHandler handler);
    // Why the adapter stopped: a lost connection, a protocol violation or a
    // packet cut off by its deadline. Once set, every transfer fails with it.
    // Read it only while no transfer is in progress.
    boost::system::error_code getFailure() const { return mFailure; }
    // Packets other than console output found waiting before a request: each
    // answers no request, so a reply may have been taken for the wrong one.
    // Read it only while no transfer is in progress.
    std::size_t getStrayCount() const { return mStrayPackets; }

private:
    // Where a transfer stands; every request and indication starts from Idle.
    enum class State {
        Idle,
        WritingRequest,
        AwaitingAck,      // for "+" or "-" after a request
        AwaitingStart,    // for the "$" of the next packet
        ReadingPayload,   // up to "#"
        ReadingChecksum,  // the two digits after "#"
        WritingAck,
        WritingNack,
    };

    typedef SerialAsyncIoObject::Deadline Deadline;
    typedef boost::shared_ptr<GdbsPacketAdapter> Self;

    // One packet being awaited: the unit it becomes, the caller's deadline
    // and handler, and how many damaged copies were refused so far.
    struct Reception {
        PacketDataUnitPtr unit;
        Deadline deadline;
        Handler handler;
        unsigned retransmissions = 0;
    };
    typedef boost::shared_ptr<Reception> ReceptionPtr;
    typedef boost::function<void(const boost::system::error_code&)> FillHandler;

    Self self();
    void post(const Handler& handler, const boost::system::error_code& error, PacketDataUnitPtr unit);
    bool refuseTransfer(const Handler& handler, const PacketDataUnitPtr& unit);
    // Reads what has arrived (at least one byte) into mInput.
    void fill(Deadline deadline, FillHandler then);
    void fail(const boost::system::error_code& error);
    void requestFailed(const Handler& handler, const boost::system::error_code& error);
    bool dropStalePackets(std::size_t& dropped);

    void putRequest(PacketDataUnitPtr request, Handler handler);
    void writeRequest(const PacketDataUnitPtr& request, const Handler& handler);
    void changeParameter(const PacketDataUnitPtr& request, const Handler& handler);
    void sendEnd(const boost::system::error_code& error, const Handler& handler, Deadline ackDeadline);
    void acknowledgement(const Handler& handler, Deadline ackDeadline);

    void getIndication(unsigned timeoutMs, Handler handler);
    void receive(const ReceptionPtr& reception);
    void receiveFailed(const ReceptionPtr& reception, const boost::system::error_code& error);
    void packetComplete(const ReceptionPtr& reception, std::size_t hash);
    void acknowledge(const ReceptionPtr& reception, char ack);
    void ackEnd(const boost::system::error_code& error, const ReceptionPtr& reception);

    boost::asio::io_context& mIoContext;
    boost::shared_ptr<SerialAsyncIoObject> mBridge;
    bool mSendPlusFirst = true;
    State mState = State::Idle;
    bool mNoAck = false;
    ConsoleHandler mConsoleHandler;
    // Bytes read from the transport and not yet taken by a transfer.
    std::vector<char> mInput;
    boost::system::error_code mFailure;
    std::size_t mStrayPackets = 0;
};
