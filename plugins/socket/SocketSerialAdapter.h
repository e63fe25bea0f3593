#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "AsyncSocket.h"
#include "vuk/common/ReceiveBuffer.h"
#include "vuk/common/SerialAdapter.h"

// The SerialAdapter over TCP. "host:port" connects (and reconnects) to a
// server; "SERVER:port" listens on all IPv4 interfaces for one client at a time.
class SocketSerialAdapter : public SerialAdapter {
public:
    SocketSerialAdapter(const std::string& channelName, unsigned int baudRate);
    SocketSerialAdapter(const SocketSerialAdapter&) = delete;
    SocketSerialAdapter& operator=(const SocketSerialAdapter&) = delete;
    ~SocketSerialAdapter() override;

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
    bool fail(int code, const std::string& description);

    std::unique_ptr<AsyncSocket> mSocket;
    const std::string mChannelName;
    std::atomic<bool> mOpen;
    int mConnectTimeoutMs;
    // Filled by the socket's thread; a full buffer pauses the socket's reading.
    ReceiveBuffer mReceived;

    // The last failure of open(): a code and its text, or 0 and a text that says nothing.
    boost::mutex mErrorMutex;
    int mErrorCode;
    std::string mErrorDescription;

    boost::mutex mStateMutex;
    boost::mutex mWriteMutex;
};
