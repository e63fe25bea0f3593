#pragma once

#include <atomic>
#include <boost/array.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "SerialLineSettings.h"

// One opening of a serial device, from a successful open to its loss or
// close. Its handlers hold it alive; a closed session ignores their
// completions, and the next opening is a new session.
class SerialSession : public boost::enable_shared_from_this<SerialSession> {
public:
    // Offered received bytes, returns how many it took; taking none pauses
    // reading until resumeReading().
    typedef boost::function<std::size_t(const char* data, std::size_t length)> DataHandler;
    // Called once when the device fails a read or a write.
    typedef boost::function<void()> LossHandler;

    enum class OpenResult { Opened, Unavailable, Refused };

    SerialSession(boost::asio::io_context& ioContext, DataHandler onData, LossHandler onLoss);
    SerialSession(const SerialSession&) = delete;
    SerialSession& operator=(const SerialSession&) = delete;

    // Unavailable: the device is missing, busy or held by another program;
    // Refused: it opened but would not take the settings.
    OpenResult open(const std::string& path, const SerialLineSettings& settings, std::string& reason);
    void startReading();
    void resumeReading();
    bool apply(const SerialLineSettings& settings, std::string& reason);
    // Any thread. False once the session is closed.
    bool write(const std::vector<char>& data);
    void close();

private:
    void onRead(const boost::system::error_code& error, std::size_t length);
    void deliverPending();
    void startWrite();
    void onWrite(const boost::system::error_code& error);
    void fail();

    boost::asio::serial_port mPort;
    const DataHandler mOnData;
    const LossHandler mOnLoss;
    std::atomic<bool> mOpen;

    boost::array<char, 512> mReadBuffer;
    std::size_t mPendingOffset;
    std::size_t mPendingLength;
    bool mReadPaused;

    boost::mutex mWriteMutex;
    std::vector<char> mWriteQueue;
    bool mWriting;
};
