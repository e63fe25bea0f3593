#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/PacketAdapter.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

// The GDB remote serial protocol over the asynchronous bridge: frames
// requests, waits for their acknowledgement, turns received packets into
// indications and acknowledges them. Half duplex: one transfer at a time.
// Every step runs on the bridge's io_context thread.
class GdbsPacketAdapter : public PacketAdapter {
public:
    // Receives the text of each console-output packet the server sends while
    // a reply is awaited; runs on the I/O thread.
    typedef boost::function<void(const std::string& text)> ConsoleHandler;

    // Largest raw payload accepted from the peer (servers announce up to 16 KiB);
    // a longer packet is a protocol error, so a peer that never sends "#"
    // cannot exhaust memory.
    static const std::size_t kMaxReceivedPayload = 32768;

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
    void setConsoleHandler(ConsoleHandler handler);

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

    // One packet being received: the unit it becomes, the caller's deadline
    // and handler, and the raw bytes after "$" read so far.
    struct Reception {
        PacketDataUnitPtr unit;
        Deadline deadline;
        Handler handler;
        std::vector<char> raw;
    };
    typedef boost::shared_ptr<Reception> ReceptionPtr;

    Self self();
    void post(const Handler& handler, const boost::system::error_code& error, PacketDataUnitPtr unit);

    void putRequest(PacketDataUnitPtr request, Handler handler);
    void changeParameter(const PacketDataUnitPtr& request, const Handler& handler);
    void sendEnd(const boost::system::error_code& error, const Handler& handler);
    void acknowledgement(const boost::system::error_code& error, const std::vector<char>& data,
                         const Handler& handler);

    void getIndication(unsigned timeoutMs, Handler handler);
    void waitForStart(const ReceptionPtr& reception);
    void startReceived(const ReceptionPtr& reception, const boost::system::error_code& error,
                       const std::vector<char>& data);
    void readPayload(const ReceptionPtr& reception);
    void payloadReceived(const ReceptionPtr& reception);
    void packetComplete(const ReceptionPtr& reception);
    void ackEnd(const boost::system::error_code& error, const ReceptionPtr& reception);

    boost::asio::io_context& mIoContext;
    boost::shared_ptr<SerialAsyncIoObject> mBridge;
    bool mSendPlusFirst = true;
    State mState = State::Idle;
    bool mNoAck = false;
    ConsoleHandler mConsoleHandler;
};
