#include "SocketSerialAdapter.h"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/chrono/ceil.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <boost/tokenizer.hpp>
#include <cctype>
#include <cerrno>

#include "vuk/common/ConnectTimeout.h"
#include "vuk/common/Logging.h"

namespace {

const int kDefaultConnectTimeoutMs = 15000;
const char* const kUnspecifiedError = "Unspecified error.";
// Room for two of the largest reads a caller can ask for (65535 bytes), so the
// socket keeps reading while the reader takes one.
const std::size_t kReceiveCapacity = 128 * 1024;

// A port is a plain decimal number from 0 to 65535.
bool parsePort(const std::string& text, unsigned int& port) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        return false;
    }
    port = boost::lexical_cast<unsigned int>(text);
    return port <= 65535;
}

}  // namespace

SocketSerialAdapter::SocketSerialAdapter(const std::string& channelName, unsigned int)
    : mChannelName(channelName),
      mOpen(false),
      mConnectTimeoutMs(kDefaultConnectTimeoutMs),
      mReceived(kReceiveCapacity),
      mErrorCode(0),
      mErrorDescription(kUnspecifiedError) {}

SocketSerialAdapter::~SocketSerialAdapter() {
    try {
        close();
    } catch (...) {
        Logging() << "~SocketSerialAdapter EXCEPTION!";
    }
}

bool SocketSerialAdapter::getReceived(std::vector<char>& data, unsigned short maxCount,
                                      unsigned int timeoutMs) {
    boost::mutex::scoped_lock stateLock(mStateMutex);
    if (!mOpen) {
        return false;
    }
    // While connected, this thread reads the socket itself: the kernel then
    // wakes it directly instead of the socket's thread, which would have to
    // wake it in turn. Without a connection the socket's thread delivers.
    const boost::chrono::steady_clock::time_point deadline =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeoutMs);
    const boost::function<bool()> enough = [this, maxCount] { return mReceived.ready(maxCount); };
    while (!enough() && boost::chrono::steady_clock::now() < deadline &&
           mSocket->receiveHere(deadline, enough)) {
    }
    const boost::chrono::milliseconds left =
        boost::chrono::ceil<boost::chrono::milliseconds>(std::max<boost::chrono::nanoseconds>(
            deadline - boost::chrono::steady_clock::now(), boost::chrono::nanoseconds(0)));
    bool resumeReader = false;
    const bool result = mReceived.take(data, maxCount, static_cast<unsigned int>(left.count()), resumeReader);
    if (resumeReader) {
        mSocket->resumeReading();
    }
    return result;
}

std::size_t SocketSerialAdapter::rxCallback(const char* data, std::size_t length) {
    if (length == 0) {
        mReceived.markPeerClosed();
        return 0;
    }
    return mReceived.push(data, length);
}

bool SocketSerialAdapter::send(const std::vector<char>& data) {
    boost::mutex::scoped_lock writeLock(mWriteMutex);
    if (!mOpen) {
        return false;
    }
    return mSocket->write(data);
}

bool SocketSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int) { return false; }

int SocketSerialAdapter::numReceivedCharsAvailable() const { return mReceived.count(); }

int SocketSerialAdapter::getErrorCode() {
    boost::mutex::scoped_lock errorLock(mErrorMutex);
    return mErrorCode;
}

void SocketSerialAdapter::getErrorDescription(int, std::string& text, int* detail) {
    {
        boost::mutex::scoped_lock errorLock(mErrorMutex);
        text = mErrorDescription;
    }
    if (detail) {
        *detail = 0;
    }
}

std::string SocketSerialAdapter::getName() { return mChannelName; }

bool SocketSerialAdapter::setParameter(std::string name, std::string value) {
    boost::mutex::scoped_lock writeLock(mWriteMutex);
    return name == ConnectTimeout::kParameterName && ConnectTimeout::parse(value, mConnectTimeoutMs);
}

bool SocketSerialAdapter::setBaudRate(unsigned int) { return false; }

bool SocketSerialAdapter::setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity) {
    return false;
}

bool SocketSerialAdapter::fail(int code, const std::string& description) {
    boost::mutex::scoped_lock errorLock(mErrorMutex);
    mErrorCode = code;
    mErrorDescription = description;
    return false;
}

bool SocketSerialAdapter::open() {
    boost::mutex::scoped_lock stateLock(mStateMutex);
    boost::mutex::scoped_lock writeLock(mWriteMutex);
    if (mOpen) {
        return false;
    }
    fail(0, kUnspecifiedError);
    // The resolver would read the host only up to the NUL: another peer.
    if (mChannelName.find('\0') != std::string::npos) {
        return fail(EINVAL, "Invalid channel name: it holds a NUL character.");
    }
    typedef boost::tokenizer<boost::char_separator<char>> Tokenizer;
    const Tokenizer tokens(mChannelName, boost::char_separator<char>(":"));
    const std::vector<std::string> pieces(tokens.begin(), tokens.end());
    // A malformed channel name is the caller's to fix: it gets a code and a
    // text to show. Network failures stay unspecified.
    if (pieces.size() < 2) {
        return fail(EINVAL, "Invalid port configuration.");
    }
    unsigned int port = 0;
    if (!parsePort(pieces[1], port)) {
        return fail(EINVAL, "Invalid value for port number.");
    }
    // Empty before the socket's thread can deliver into it.
    mSocket.reset();
    mReceived.reset();
    std::unique_ptr<AsyncSocket> socket;
    try {
        socket.reset(new AsyncSocket(
            mConnectTimeoutMs, boost::bind(&SocketSerialAdapter::rxCallback, this, boost::placeholders::_1,
                                           boost::placeholders::_2)));
        if (!socket->open(pieces[0], port)) {
            return false;
        }
    } catch (const boost::system::system_error&) {
        // Asio and Boost.Thread throw when descriptors or threads run out;
        // nothing may leave the plug-in but a failed open.
        return false;
    }
    mSocket = std::move(socket);
    mOpen = true;
    return true;
}

void SocketSerialAdapter::close() {
    boost::mutex::scoped_lock stateLock(mStateMutex);
    boost::mutex::scoped_lock writeLock(mWriteMutex);
    if (!mOpen) {
        return;
    }
    mOpen = false;
    mSocket.reset();
    mReceived.reset();
}

int SocketSerialAdapter::getState() { return 0; }

void SocketSerialAdapter::destroy() { delete this; }
