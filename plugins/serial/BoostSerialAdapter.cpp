/*
 * Implements the SerialAdapter by holding the line settings and connect time-out while closed,
 * then building an AsyncSerial at open() whose I/O thread pushes received bytes into mReceived
 * through rxCallback. Readers take from that buffer in getReceived(), which wakes the paused
 * device reader when the take asks for it. open() and close() hold the open lock and then the send
 * lock; getReceived() holds only the open lock, and send and the setters hold only the send lock.
 * Failures record their text through fail(), which always returns false, and getErrorDescription()
 * hands that text back.
 */
#include "BoostSerialAdapter.h"

#include <boost/bind/bind.hpp>
#include <exception>

#include "vuk/common/ConnectTimeout.h"
#include "vuk/common/Logging.h"

namespace {

// Used until setParameter() sets the connect time-out; AsyncSerial copies it when open() builds
// the connection.
const int kDefaultConnectTimeoutMs = 200;
// Room for two of the largest reads a caller can ask for (65535 bytes), so the
// device keeps being read while the reader takes one.
const std::size_t kReceiveCapacity = 128 * 1024;

// Any value other than even or odd, including an unknown one, becomes no parity.
SerialLineSettings::Parity toLineParity(SerialAdapter::SerialAdapterParity parity) {
    switch (parity) {
        case SerialAdapter::ParityEven:
            return SerialLineSettings::Parity::Even;
        case SerialAdapter::ParityOdd:
            return SerialLineSettings::Parity::Odd;
        default:
            return SerialLineSettings::Parity::None;
    }
}

}  // namespace

BoostSerialAdapter::BoostSerialAdapter(const std::string& channelName, unsigned int baudRate)
    : mName(channelName),
      mOpen(false),
      mConnectTimeoutMs(kDefaultConnectTimeoutMs),
      mReceived(kReceiveCapacity) {
    // A refused rate leaves the default one.
    setBaudRate(baudRate);
}

BoostSerialAdapter::~BoostSerialAdapter() {
    try {
        close();
    } catch (...) {
        Logging() << "Exception in destructor ~BoostSerialAdapter.";
    }
}

bool BoostSerialAdapter::getReceived(std::vector<char>& data, unsigned short maxCount,
                                     unsigned int timeoutMs) {
    boost::mutex::scoped_lock openLock(mOpenMutex);
    if (!mOpen) {
        return false;
    }
    bool resumeReader = false;
    // The open lock stays held here so that close() cannot reset mConnection between the take and
    // the resume.
    const bool result = mReceived.take(data, maxCount, timeoutMs, resumeReader);
    if (resumeReader) {
        mConnection->resumeReading();
    }
    return result;
}

std::size_t BoostSerialAdapter::rxCallback(const char* data, std::size_t length) {
    // A length of 0 is AsyncSerial's report of a lost device, passed on once to the reader through
    // the buffer; otherwise the count returned is what push accepted, and a smaller count pauses
    // reading.
    if (length == 0) {
        mReceived.markPeerClosed();
        return 0;
    }
    return mReceived.push(data, length);
}

bool BoostSerialAdapter::send(const std::vector<char>& data) {
    boost::mutex::scoped_lock sendLock(mSendMutex);
    try {
        // mOpen is tested first so a closed adapter never touches a null mConnection; the send
        // lock keeps close() from resetting it meanwhile.
        return mOpen && mConnection->write(data);
    } catch (const std::exception&) {
        return false;
    }
}

bool BoostSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int) { return false; }

int BoostSerialAdapter::numReceivedCharsAvailable() const { return mReceived.count(); }

int BoostSerialAdapter::getErrorCode() { return 0; }

void BoostSerialAdapter::getErrorDescription(int, std::string& text, int* detail) {
    boost::mutex::scoped_lock sendLock(mSendMutex);
    text = mLastError;
    if (detail) {
        *detail = 0;
    }
}

std::string BoostSerialAdapter::getName() { return mName; }

bool BoostSerialAdapter::setParameter(std::string name, std::string value) {
    boost::mutex::scoped_lock sendLock(mSendMutex);
    // Only the connect time-out is accepted, and it counts from the next open().
    return name == ConnectTimeout::kParameterName && ConnectTimeout::parse(value, mConnectTimeoutMs);
}

bool BoostSerialAdapter::setBaudRate(unsigned int baud) {
    boost::mutex::scoped_lock sendLock(mSendMutex);
    if (!SerialLineSettings::isSupportedBaudRate(baud)) {
        return refuseBaudRate(baud);
    }
    // While open, the device must accept the rate before mSettings records it; AsyncSerial keeps
    // the new rate for its own reconnections.
    if (mOpen) {
        std::string error;
        try {
            if (!mConnection->setBaudRate(baud, error)) {
                return fail(error);
            }
        } catch (const std::exception&) {
            return fail(SerialLineSettings::kBaudRateRefused);
        }
    }
    mSettings.setBaudRate(baud);
    return true;
}

bool BoostSerialAdapter::refuseBaudRate(unsigned int baud) {
    std::string offered;
    for (unsigned int rate : SerialLineSettings::supportedBaudRates()) {
        offered += " " + std::to_string(rate);
    }
    Logging() << "Baud rate " << baud << " is not supported; the rates are" << offered;
    return fail(SerialLineSettings::kBaudRateRefused);
}

bool BoostSerialAdapter::fail(const std::string& text) {
    mLastError = text;
    return false;
}

bool BoostSerialAdapter::setParameters(unsigned int baud, unsigned short charSize, unsigned short,
                                       SerialAdapterParity parity) {
    boost::mutex::scoped_lock sendLock(mSendMutex);
    // Line settings change only while closed; this refusal leaves mLastError as it was.
    if (mOpen) {
        return false;
    }
    if (!SerialLineSettings::isSupportedBaudRate(baud)) {
        return refuseBaudRate(baud);
    }
    if (!SerialLineSettings::isSupportedCharSize(charSize)) {
        return fail(SerialLineSettings::kLineRefused);
    }
    // Taken as they are; the device has its say when it is opened.
    mSettings.setBaudRate(baud);
    mSettings.setCharSize(charSize);
    mSettings.setParity(toLineParity(parity));
    return true;
}

bool BoostSerialAdapter::open() {
    boost::mutex::scoped_lock openLock(mOpenMutex);
    boost::mutex::scoped_lock sendLock(mSendMutex);
    if (mOpen) {
        return false;
    }
    // The system would open the name only up to the NUL: another device.
    if (mName.find('\0') != std::string::npos) {
        return fail("Unable to open port: the name holds a NUL character.");
    }
    // Done before the connection exists, because its I/O thread pushes into the buffer as soon as
    // the device opens.
    mReceived.reset();
    std::string error;
    try {
        std::unique_ptr<AsyncSerial> connection(
            new AsyncSerial(mName, mConnectTimeoutMs, mSettings,
                            boost::bind(&BoostSerialAdapter::rxCallback, this, boost::placeholders::_1,
                                        boost::placeholders::_2)));
        // On failure the unique_ptr destroys the unopened AsyncSerial, so mConnection stays null.
        if (!connection->open(error)) {
            return fail(error);
        }
        mConnection = std::move(connection);
    } catch (const std::exception&) {
        return fail(AsyncSerial::kOpenFailed);
    }
    mOpen = true;
    return true;
}

void BoostSerialAdapter::close() {
    boost::mutex::scoped_lock openLock(mOpenMutex);
    boost::mutex::scoped_lock sendLock(mSendMutex);
    if (!mOpen) {
        return;
    }
    // Destroying the AsyncSerial joins its I/O thread, so no rxCallback can run into the buffer
    // once it is reset.
    mOpen = false;
    mConnection.reset();
    mReceived.reset();
}

int BoostSerialAdapter::getState() { return 0; }

// The adapter must have been created with new, since it deletes itself here.
void BoostSerialAdapter::destroy() { delete this; }
