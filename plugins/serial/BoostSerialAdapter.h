#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "AsyncSerial.h"
#include "SerialLineSettings.h"
#include "vuk/common/ReceiveBuffer.h"
#include "vuk/common/SerialAdapter.h"

// The SerialAdapter over a serial device; the channel name is the device
// path. While open it reconnects by itself when the device goes away, and
// reports each loss to its reader once.
class BoostSerialAdapter : public SerialAdapter {
public:
    BoostSerialAdapter(const std::string& channelName, unsigned int baudRate);
    ~BoostSerialAdapter() override;
    BoostSerialAdapter(const BoostSerialAdapter&) = delete;
    BoostSerialAdapter& operator=(const BoostSerialAdapter&) = delete;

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

private:
    std::size_t rxCallback(const char* data, std::size_t length);
    bool refuseBaudRate(unsigned int baud);
    bool fail(const std::string& text);

    const std::string mName;
    std::atomic<bool> mOpen;
    SerialLineSettings mSettings;
    int mConnectTimeoutMs;
    std::string mLastError;
    ReceiveBuffer mReceived;
    // Lock order: open lock, then send lock.
    boost::mutex mOpenMutex;
    boost::mutex mSendMutex;
    // Last, so that it goes first: its thread delivers into the members above.
    std::unique_ptr<AsyncSerial> mConnection;
};
