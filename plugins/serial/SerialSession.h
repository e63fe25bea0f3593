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

#include "SendQueue.h"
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

    // What a peer that does not read can make the session hold before sends are refused.
    static const std::size_t kMaxHeldBytes;

    SerialSession(boost::asio::io_context& ioContext, DataHandler onData, LossHandler onLoss);
    SerialSession(const SerialSession&) = delete;
    SerialSession& operator=(const SerialSession&) = delete;

    // Refused: the device is missing, not ours to open, busy or would not
    // take the settings, and reason says which for the user; Unavailable:
    // it failed otherwise, and may open on a later try.
    OpenResult open(const std::string& path, const SerialLineSettings& settings, std::string& reason);
    void startReading();
    void resumeReading();
    bool apply(const SerialLineSettings& settings, std::string& reason);
    // Any thread. False once the session is closed, or while a peer that does
    // not read leaves too much queued; all of the bytes are taken or none.
    bool write(const std::vector<char>& data);
    void close();

private:
    void onRead(const boost::system::error_code& error, std::size_t length);
    void deliverPending();
    bool lockExclusively(std::string& reason);
    // I/O thread: hands the front of the queue to the device.
    void writeQueued();
    void onWritten(const boost::system::error_code& error, std::size_t length);
    void fail();

    boost::asio::serial_port mPort;
    const DataHandler mOnData;
    const LossHandler mOnLoss;
    std::atomic<bool> mOpen;

    // Large enough that a burst reaches the receiver in one piece.
    boost::array<char, 64 * 1024> mReadBuffer;
    std::size_t mPendingOffset;
    std::size_t mPendingLength;
    bool mReadPaused;

    // Also held while the port closes, since writers write on their own threads.
    boost::mutex mWriteMutex;
    // Bytes the device had no room for; appending never moves what is queued.
    SendQueue mWriteQueue;
    // The I/O thread is writing the queue; writers leave their bytes to it meanwhile.
    bool mWriting;
};
