#pragma once

#include <atomic>
#include <boost/chrono/system_clocks.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "IpcSerialAdapterSharedMemory.h"
#include "vuk/common/BlockingBufferWithTimeout.h"
#include "vuk/common/SerialAdapter.h"

// The SerialAdapter between two local processes over one shared-memory
// segment. The side with "is_server" creates the segment, the other attaches
// to it. An I/O thread per adapter moves 512-byte blocks both ways, woken by
// the peer's doorbell (or polling a peer that rings none), and keeps a
// heartbeat that tells each side when the other has gone. A send is taken whole or refused
// (when the outgoing queue of 1024 bytes has no room for it; a larger one is
// always refused), so a caller sends refused bytes again later.
class IpcSerialAdapter : public SerialAdapter {
public:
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

    static constexpr std::size_t kQueueCapacity = 1024;

    enum class Link { Up, Ending, Down };
    enum class Take { Nothing, Taken, NoRoom, Broken };

    void run();
    bool step();
    Clock::duration nextWait(bool busy, Clock::time_point now);
    bool moveData(Clock::time_point now);
    void judgePeer(Clock::time_point now);
    Take takeIncoming();
    bool fillOutgoing();
    bool outgoingPending();
    void pushEndMarker();
    bool closeFinished(Clock::time_point now);
    bool consumeEndMarker();
    void wake();

    static std::vector<std::string> mDetectedPorts;
    static std::size_t mPortIndex;

    boost::shared_ptr<IpcSerialAdapterSharedMemory> mSharedMemory;
    bool mServer;
    const std::string mChannelName;
    std::atomic<bool> mOpen;
    unsigned int mBaudRate;
    boost::thread mThread;
    BlockingBufferWithTimeout<char, kQueueCapacity> mOutgoing;
    BlockingBufferWithTimeout<short, kQueueCapacity> mIncoming;
    std::string mErrorText;

    // Serialises senders, so room checked is room still there when pushing.
    boost::mutex mSendMutex;
    std::atomic<Link> mLink;
    // The end marker sits in the incoming queue (always last), or was met by a
    // call that had already taken bytes and waits for the next call.
    std::atomic<bool> mMarkerQueued;
    std::atomic<bool> mMarkerPending;
    // A block waits for room in the incoming queue: the reader wakes the I/O thread.
    std::atomic<bool> mWaitingForRoom;
    // Set by close (after the flush deadline) for the I/O thread.
    std::atomic<bool> mClosing;
    Clock::time_point mFlushDeadline;

    // I/O thread only.
    Clock::time_point mNextBeat;
    Clock::duration mPollInterval;
};
