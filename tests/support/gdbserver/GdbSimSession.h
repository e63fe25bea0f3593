#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GdbServerSim;

// One client connection of the simulated server: framing, acknowledgements,
// fault injection and the requests themselves. Runs on the server's thread only.
class GdbSimSession : public std::enable_shared_from_this<GdbSimSession> {
public:
    GdbSimSession(GdbServerSim& server, boost::asio::ip::tcp::socket socket, std::size_t index);

    void start();
    void close();

private:
    typedef std::optional<std::string> Reply;

    void read();
    // Handles whatever complete input is buffered, unless a delayed reply is pending.
    void pump();
    void handlePacket(const std::string& raw, const std::string& checksum);
    void answer(const std::string& payload);
    Reply dispatch(const std::string& payload);
    Reply serve(const std::string& payload);
    Reply qXfer(const std::string& payload);
    Reply readMemory(const std::string& args);
    bool readRange(const std::string& args, std::vector<std::uint8_t>& bytes);
    Reply writeMemory(const std::string& args, bool binary);
    Reply flashErase(const std::string& args);
    Reply flashWrite(const std::string& args);
    Reply computeCrc(const std::string& args);
    std::string supportedFeatures() const;
    Reply readRegister(const std::string& args);
    Reply writeRegister(const std::string& args);
    Reply readAllRegisters();
    Reply remoteCommand(const std::string& args);
    // How long the part takes for a flash request or a CRC, in microseconds.
    unsigned flashTimeUs(const std::string& payload) const;
    void scheduleStopReply();
    void repeat(const std::string& bytes);
    // Whether a fault stops the packet before it is acknowledged.
    bool refusedOnReceipt(const std::string& payload);

    void sendReply(const std::string& payload);
    void sendFrame(const std::string& payload);
    std::string frame(const std::string& payload) const;
    static std::string damaged(const std::string& frame);
    void send(std::string bytes);
    void writeNext();

    GdbServerSim& mServer;
    boost::asio::ip::tcp::socket mSocket;
    std::size_t mIndex;
    std::array<char, 4096> mReadBuffer;
    std::string mInput;
    std::deque<std::string> mOutbox;
    std::string mLastFrame;
    boost::asio::steady_timer mReplyTimer;
    boost::asio::steady_timer mStopTimer;
    boost::asio::steady_timer mRepeatTimer;
    // Sent once the next request arrives (StrayAfterNext).
    std::optional<std::string> mStray;
    bool mNoAck = false;
    bool mBusy = false;
    bool mClosed = false;
};
