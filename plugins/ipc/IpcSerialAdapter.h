#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "IpcPeerWatch.h"
#include "IpcSerialAdapterSharedMemory.h"
#include "vuk/common/SerialAdapter.h"

// The SerialAdapter between two local processes over one shared-memory
// segment. The side with "is_server" creates the segment, the other attaches
// to it. A send copies straight into the ring towards the peer, whole or not
// at all (when the ring has no room for it; one larger than the ring is
// always refused), and rings the peer's doorbell; a receive copies straight
// out of the other ring and sleeps on its own doorbell meanwhile. The peer
// counts as gone once it closed or its process ended, never because it is
// slow or stopped.
class IpcSerialAdapter : public SerialAdapter {
public:
    static constexpr std::size_t kMaxSend = IpcSerialAdapterSharedMemory::kRingCapacity;

    IpcSerialAdapter(const std::string& channelName, unsigned int baudRate);
    ~IpcSerialAdapter() override;
    IpcSerialAdapter(const IpcSerialAdapter&) = delete;
    IpcSerialAdapter& operator=(const IpcSerialAdapter&) = delete;

    bool getReceived(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs) override;
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs) override;
    int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* detail) override;
    std::string getName() override;
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int baud) override;
    bool setParameters(unsigned int baud, unsigned short charSize, unsigned short reserved,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;
    int getState() override;
    void destroy() override;

    // The plug-in's channel-name enumeration; shared memory offers none.
    static int getFirstChannelName(std::string& name);
    static int getNextChannelName(std::string& name);

private:
    typedef boost::chrono::steady_clock Clock;

    bool openSegment();
    void closeSegment();
    bool receive(std::vector<char>& data, std::size_t maxCount, Clock::time_point deadline);
    bool take(std::vector<char>& data, std::size_t most, std::size_t& appended);
    bool sendWhole(const std::vector<char>& data);
    // With the segment in use: the bytes waiting, and the end if it waits to be reported.
    std::size_t available() const;
    bool peerGone() const;
    void peerEnded(const char* why);

    static std::vector<std::string> mDetectedPorts;
    static std::size_t mPortIndex;

    bool mServer;
    const std::string mChannelName;
    unsigned int mBaudRate;
    std::string mLastError;
    // Serialises open and close.
    boost::mutex mLifeMutex;
    // Held shared by every call that touches the segment, exclusively while it goes away.
    mutable boost::shared_mutex mSegmentMutex;
    std::unique_ptr<IpcSerialAdapterSharedMemory> mSharedMemory;
    IpcPeerWatch mPeerWatch;
    // One writer and one reader of the rings at a time.
    boost::mutex mSendMutex;
    boost::mutex mReceiveMutex;
    std::atomic<bool> mOpen;
    // The peer's process ended or it broke the ring; its closing is in the segment.
    std::atomic<bool> mPeerGone;
    std::atomic<bool> mEndReported;
};
