/*
 * Encodes GDB remote-protocol requests, hands them to a PacketAdapter and blocks the caller until
 * the adapter's handler fills a promise with the confirmation or the reply. Requests that expect
 * an answer start waiting for it on the I/O thread as soon as the send is confirmed, against one
 * deadline that covers both steps. When mRunsIoContext is set, the waiting thread runs the
 * adapter's I/O context itself; otherwise another thread must run it. Every exchange records the
 * transport error or a protocol errno in mLastFailure, which the owning client treats as the end
 * of the session, and an empty reply without error sets mUnsupported.
 */
#include "vuk/gdb/protocol/GdbInstructions.h"

#include <boost/asio/error.hpp>
#include <boost/chrono.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/future.hpp>
#include <boost/weak_ptr.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "vuk/common/Logging.h"

namespace {

// A steady clock, so deadlines are unaffected by changes to the wall clock.
typedef boost::chrono::steady_clock Clock;
// The reply's transport error and text.
typedef std::pair<boost::system::error_code, std::string> Received;

// Confirmations that succeed are not logged; only a failed send leaves a trace.
void logConfirmation(const boost::system::error_code& error) {
    if (error) {
        Logging() << "Confirmation with error: " << error;
    }
}

// On the I/O thread, once the request's confirmation came: fails with its
// error, or with a time-out when the deadline already passed, else waits for
// the reply for what is left of the time.
void awaitReply(const boost::shared_ptr<PacketAdapter>& adapter,
                const boost::system::error_code& confirmation, Clock::time_point deadline, unsigned timeoutMs,
                const boost::shared_ptr<boost::promise<Received>>& promise) {
    // A missing adapter means the channel went away before the confirmation ran; the wait ends as
    // aborted.
    if (confirmation || !adapter) {
        promise->set_value(
            Received(confirmation ? confirmation : boost::asio::error::operation_aborted, std::string()));
        return;
    }
    unsigned remainingMs = 0;
    // A zero time-out is passed on as zero, which the caller uses for an unlimited wait.
    if (timeoutMs != 0) {
        const boost::chrono::milliseconds remaining =
            boost::chrono::duration_cast<boost::chrono::milliseconds>(deadline - Clock::now());
        // For example, a 5000 ms deadline with 4999.6 ms used leaves under 1 ms, which counts as
        // already expired rather than as a zero (unlimited) wait.
        if (remaining.count() < 1) {
            promise->set_value(Received(boost::asio::error::timed_out, std::string()));
            return;
        }
        remainingMs = static_cast<unsigned>(remaining.count());
    }
    adapter->asyncGetIndication(
        remainingMs, [promise](const boost::system::error_code& error, PacketDataUnitPtr unit) {
            promise->set_value(Received(error, !error && unit ? unit->getDataAsString() : std::string()));
        });
}

// Handed to the adapter as a parameter change right after the server accepts QStartNoAckMode, so
// the adapter stops expecting acknowledgements at the same point as the server.
const char* const kNoAckParameter = "{\"param\":\"noackmode\", \"enabled\":true}";
// The length field of every qXfer read, already written as eight hexadecimal digits like the
// offset before it.
const char* const kChunkLength = "00000800";

// Waits for what the adapter's handler hands over; with a context, the
// caller's thread runs it meanwhile. A handler that is dropped without being
// called (its I/O context or bridge went away) breaks the promise, so the
// caller is released with an abort instead of waiting forever.
// (boost::unique_future is Boost.Thread's future in its default configuration.)
template <typename T>
T await(boost::unique_future<T> future, T broken, boost::asio::io_context* context) {
    // Each run_one() executes one ready handler, possibly the one that fulfils this future.
    while (context && !future.is_ready()) {
        if (context->run_one() == 0) {
            return broken;  // stopped: nothing is left to answer
        }
    }
    try {
        // get() throws future_error when the promise was destroyed unfulfilled; that case returns
        // the broken value.
        return future.get();
    } catch (const boost::future_error&) {
        return broken;
    }
}

}  // namespace

// The adapter is shared with the owning client's channel, which also uses it directly for stray
// counts and interrupts.
GdbInstructions::GdbInstructions(boost::shared_ptr<PacketAdapter> adapter) : mAdapter(std::move(adapter)) {}

// A byte's two digits come from a table: large writes carry thousands of them.
void GdbInstructions::appendByte(std::string& text, unsigned value) {
    // Values above 0xFF are written with as many digits as they need, so no bits are lost.
    if (value > 0xFF) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%02x", value);
        text += digits;
        return;
    }
    // For example, 0xA7 becomes "a7": the high nibble indexes first, the low nibble second.
    static const char kDigits[] = "0123456789abcdef";
    text += kDigits[value >> 4];
    text += kDigits[value & 0xF];
}

// Up to eight hex digits fit an unsigned 32-bit value; empty, longer or non-hex text leaves value
// at 0.
bool GdbInstructions::parseHex(std::string text, unsigned& value) {
    value = 0;
    if (text.empty() || text.size() > 8 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return true;
    }
    value = static_cast<unsigned>(std::stoul(text, nullptr, 16));
    return true;
}

// The last byte of a big-endian reply is its least significant one: bytes 12 34 56 78 read
// big-endian give 0x12345678, little-endian give 0x78563412.
std::uint32_t GdbInstructions::registerValue(const std::vector<std::uint8_t>& bytes, bool littleEndian) {
    // Only the four least significant bytes can reach a 32-bit value.
    std::size_t used = std::min<std::size_t>(bytes.size(), 4);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < used; ++i) {
        std::uint8_t byte = littleEndian ? bytes[i] : bytes[bytes.size() - 1 - i];
        value |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return value;
}

// Always eight digits, most significant first: 0x800 becomes "00000800".
void GdbInstructions::appendWord(std::string& text, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        appendByte(text, (value >> shift) & 0xFF);
    }
}

// Reserving first avoids repeated growth for large writes, at two characters per byte.
void GdbInstructions::appendHexData(std::string& text, const std::vector<std::uint8_t>& data) {
    text.reserve(text.size() + 2 * data.size());
    for (std::uint8_t byte : data) {
        appendByte(text, byte);
    }
}

// For example, address 0x20000000 and length 16 give "20000000,00000010".
std::string GdbInstructions::addressAndLength(std::uint32_t address, std::uint32_t length) {
    std::string text;
    appendWord(text, address);
    text += ',';
    appendWord(text, length);
    return text;
}

// Sends without waiting for any reply; the result is the confirmation's error, or an abort when
// the handler never runs.
boost::system::error_code GdbInstructions::put(const PacketDataUnitPtr& unit) {
    auto promise = boost::make_shared<boost::promise<boost::system::error_code>>();
    boost::unique_future<boost::system::error_code> future = promise->get_future();
    mAdapter->asyncPutRequest(unit, [promise](const boost::system::error_code& error, PacketDataUnitPtr) {
        logConfirmation(error);
        promise->set_value(error);
    });
    return await(std::move(future), boost::system::error_code(boost::asio::error::operation_aborted),
                 waitingContext());
}

// Success means only that the request went out; the reply is left to a later receive or
// indication.
bool GdbInstructions::sendRequest(std::string request) {
    mUnsupported = false;
    mLastFailure =
        put(PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, std::move(request), 0, 0));
    return !mLastFailure;
}

// The wait for the reply starts on the I/O thread as soon as the request is
// confirmed: going back to the caller's thread in between would cost two
// thread switches on every round trip.
bool GdbInstructions::sendRequestAndWaitForResponse(std::string request, std::string& reply,
                                                    unsigned timeoutMs) {
    // The deadline is taken before the send, so timeoutMs covers the send and the reply together.
    reply.clear();
    mUnsupported = false;
    const Clock::time_point deadline = Clock::now() + boost::chrono::milliseconds(timeoutMs);
    auto promise = boost::make_shared<boost::promise<Received>>();
    boost::unique_future<Received> future = promise->get_future();
    // Weak: the handler must not keep its own adapter alive.
    boost::weak_ptr<PacketAdapter> adapter = mAdapter;
    mAdapter->asyncPutRequest(
        PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, std::move(request), 0, 0),
        [promise, adapter, deadline, timeoutMs](const boost::system::error_code& error, PacketDataUnitPtr) {
            logConfirmation(error);
            awaitReply(adapter.lock(), error, deadline, timeoutMs, promise);
        });
    Received received = await(
        std::move(future), Received(boost::asio::error::operation_aborted, std::string()), waitingContext());
    mLastFailure = received.first;
    reply = std::move(received.second);
    // An empty reply without transport error is the server's way of declining an unknown request;
    // it returns false but does not end the session.
    mUnsupported = !mLastFailure && reply.empty();
    return !reply.empty();
}

// Null tells await to block on the future while another thread runs the context.
boost::asio::io_context* GdbInstructions::waitingContext() {
    return mRunsIoContext ? &mAdapter->getIoContext() : nullptr;
}

void GdbInstructions::cancel() { mAdapter->cancel(); }

// A zero time-out becomes kDefaultReplyTimeoutMs here; only callers that go straight to
// sendRequestAndWaitForResponse can wait without limit.
bool GdbInstructions::exchange(const std::string& request, std::string& reply, unsigned timeoutMs) {
    return sendRequestAndWaitForResponse(request, reply, timeoutMs == 0 ? kDefaultReplyTimeoutMs : timeoutMs);
}

// A system-category errno that GdbClient's session checks recognise, so the session ends after
// this; always returns false for use in a return statement.
bool GdbInstructions::protocolError(int code) {
    mLastFailure = boost::system::error_code(code, boost::system::system_category());
    return false;
}

// "E" and two hexadecimal digits, as servers report a failed request.
bool GdbInstructions::isErrorReply(const std::string& reply) {
    return reply.size() == 3 && reply[0] == 'E' && std::isxdigit(static_cast<unsigned char>(reply[1])) &&
           std::isxdigit(static_cast<unsigned char>(reply[2]));
}

// "OK" succeeds; an "Exx" reply fails the request but keeps the session; anything else is a
// protocol error that ends it.
bool GdbInstructions::exchangeOk(const std::string& request, unsigned timeoutMs) {
    std::string reply;
    if (!exchange(request, reply, timeoutMs)) {
        return false;
    }
    if (reply == "OK") {
        return true;
    }
    return isErrorReply(reply) ? false : protocolError(EPROTO);
}

// Decodes two hex digits per byte: "1a2B" gives 0x1a, 0x2b. An error reply fails without recording
// anything; odd length or a non-hex character is a protocol error.
bool GdbInstructions::parseHexBytes(const std::string& reply, std::vector<std::uint8_t>& data) {
    if (reply.empty() || isErrorReply(reply)) {
        return false;
    }
    if (reply.size() % 2 != 0 || reply.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return protocolError(EPROTO);
    }
    data.clear();
    for (std::size_t i = 0; i < reply.size(); i += 2) {
        unsigned byte;
        parseHex(reply.substr(i, 2), byte);
        data.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
}

bool GdbInstructions::getSupported() {
    std::string features;
    return getSupported(features);
}

bool GdbInstructions::getSupported(std::string& features) { return exchange("qSupported", features); }

// The parameter change is sent only after the server agreed, so both sides switch together.
bool GdbInstructions::startNoAckMode(std::string& reply) {
    // Only "OK" switches the server over; an error reply leaves it acknowledging.
    if (!exchange("QStartNoAckMode", reply) || reply != "OK") {
        return false;
    }
    return !put(PacketDataUnit::getSharedInstance(PacketDataUnitType::ChangeParameterRequest,
                                                  std::string(kNoAckParameter), 15, 0));
}

// No reply is awaited, since the restart request does not produce one.
bool GdbInstructions::restart() { return sendRequest("R"); }

// S, T, W and X are the first letters of stop replies.
bool GdbInstructions::isStopReply(const std::string& reply) {
    return !reply.empty() && std::string("STWX").find(reply[0]) != std::string::npos;
}

// Waits for the next packet without sending anything; a zero time-out waits without limit.
bool GdbInstructions::receive(std::string& reply, unsigned timeoutMs) {
    auto promise = boost::make_shared<boost::promise<Received>>();
    boost::unique_future<Received> future = promise->get_future();
    mAdapter->asyncGetIndication(
        timeoutMs, [promise](const boost::system::error_code& error, PacketDataUnitPtr unit) {
            promise->set_value(Received(error, !error && unit ? unit->getDataAsString() : std::string()));
        });
    Received received = await(
        std::move(future), Received(boost::asio::error::operation_aborted, std::string()), waitingContext());
    mLastFailure = received.first;
    reply = std::move(received.second);
    return !mLastFailure;
}

// Asks for the stop reason and discards replies left over from earlier requests until a stop reply
// arrives; more than kMaxSkippedReplies leftovers mean the stream cannot be matched and end the
// session.
bool GdbInstructions::synchronise(unsigned& skipped) {
    skipped = 0;
    std::string reply;
    exchange("?", reply);
    // A failed exchange ends the loop at once with mLastFailure set; an empty reply without
    // failure counts as one leftover.
    while (!mLastFailure && !isStopReply(reply)) {
        if (++skipped > kMaxSkippedReplies) {
            return protocolError(EPROTO);
        }
        receive(reply, kDefaultReplyTimeoutMs);
    }
    return !mLastFailure;
}

bool GdbInstructions::readMemory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& data,
                                 unsigned timeoutMs) {
    std::string reply;
    if (!exchange("m" + addressAndLength(address, static_cast<std::uint32_t>(length)), reply, timeoutMs) ||
        !parseHexBytes(reply, data)) {
        return false;
    }
    // A reply of the wrong length, e.g. 6 bytes for 8 requested, is a protocol error rather than a
    // short read.
    return data.size() == length || protocolError(EPROTO);
}

bool GdbInstructions::writeMemory(std::uint32_t address, std::vector<std::uint8_t> data, unsigned timeoutMs) {
    std::string request = "M" + addressAndLength(address, static_cast<std::uint32_t>(data.size())) + ":";
    appendHexData(request, data);
    return exchangeOk(request, timeoutMs);
}

// The data bytes follow the header unencoded, half the size of the "M" form.
bool GdbInstructions::writeMemoryX(std::uint32_t address, std::vector<std::uint8_t> data,
                                   unsigned timeoutMs) {
    std::string request = "X" + addressAndLength(address, static_cast<std::uint32_t>(data.size())) + ":";
    request.append(data.begin(), data.end());
    return exchangeOk(request, timeoutMs);
}

bool GdbInstructions::computeCrc(std::uint32_t address, std::uint32_t length, std::uint32_t& crc,
                                 unsigned timeoutMs) {
    std::string reply;
    // A valid reply is "C" and eight hex digits; any other form fails without recording a protocol
    // error, and the client stops using qCRC.
    if (!exchange("qCRC:" + addressAndLength(address, length), reply, timeoutMs) || reply[0] != 'C' ||
        reply.size() != 9 || reply.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos) {
        return false;
    }
    unsigned value = 0;
    parseHex(reply.substr(1), value);
    crc = value;
    return true;
}

bool GdbInstructions::readRegister(unsigned reg, std::vector<std::uint8_t>& data) {
    std::string request = "p";
    // Only the low eight bits of the register number are sent: register 16 becomes "p10".
    appendByte(request, reg & 0xFF);
    std::string reply;
    return exchange(request, reply) && parseHexBytes(reply, data);
}

bool GdbInstructions::writeRegister(unsigned reg, std::vector<std::uint8_t> data) {
    std::string request = "P";
    appendByte(request, reg & 0xFF);
    request += '=';
    appendHexData(request, data);
    return exchangeOk(request);
}

bool GdbInstructions::step() {
    std::string reply;
    // "E01" is taken as a refused step.
    return exchange("s", reply) && reply != "E01";
}

bool GdbInstructions::blockingContinue(unsigned timeoutMs) {
    std::string reply;
    // Without a time-out the target may run as long as it likes.
    return sendRequestAndWaitForResponse("c", reply, timeoutMs) && reply != "E01";
}

bool GdbInstructions::remoteCommand(std::string command, std::string& output, unsigned timeoutMs) {
    std::string request = "qRcmd,";
    // The command travels as hex: "reset" becomes "7265736574".
    appendHexData(request, std::vector<std::uint8_t>(command.begin(), command.end()));
    std::string reply;
    if (!exchange(request, reply, timeoutMs)) {
        return false;
    }
    // "OK" ends a command whose output came as console packets; it is not output itself.
    if (reply == "OK") {
        return true;
    }
    // Other replies are hex-encoded output, two digits per character; a trailing odd digit is
    // ignored.
    for (std::size_t i = 0; i + 1 < reply.size(); i += 2) {
        unsigned byte;
        parseHex(reply.substr(i, 2), byte);
        output += static_cast<char>(byte);
    }
    return true;
}

bool GdbInstructions::readObject(std::string object, std::string annex, std::string& content) {
    content.clear();
    // Each request asks for the next chunk at the offset equal to the bytes received so far; "m"
    // means more follows, "l" means this is the last chunk.
    for (;;) {
        std::string request = "qXfer:" + object + ":read:" + annex + ":";
        appendWord(request, static_cast<std::uint32_t>(content.size()));
        request += std::string(",") + kChunkLength;
        std::string reply;
        if (!exchange(request, reply)) {
            return false;
        }
        if (reply[0] != 'm' && reply[0] != 'l') {
            return false;
        }
        // The size is checked before appending, so the content never grows beyond kMaxObjectSize.
        if (content.size() + reply.size() - 1 > kMaxObjectSize) {
            return protocolError(EFBIG);
        }
        content += reply.substr(1);
        if (reply[0] == 'l') {
            return true;
        }
        // An "m" reply without data would ask for the same offset for ever.
        if (reply.size() == 1) {
            return false;
        }
    }
}

bool GdbInstructions::flashErase(std::uint32_t address, std::uint32_t length, unsigned timeoutMs) {
    return exchangeOk("vFlashErase:" + addressAndLength(address, length), timeoutMs);
}

// The data bytes follow the address unencoded, as in the "X" write.
bool GdbInstructions::flashWrite(std::uint32_t address, std::vector<std::uint8_t> data, unsigned timeoutMs) {
    std::string request = "vFlashWrite:";
    appendWord(request, address);
    request += ':';
    request.append(data.begin(), data.end());
    return exchangeOk(request, timeoutMs);
}

bool GdbInstructions::flashDone(unsigned timeoutMs) { return exchangeOk("vFlashDone", timeoutMs); }

// The stop reply is awaited by a handler on the I/O thread; the callback gets false when that wait
// fails and true when a stop packet arrives.
bool GdbInstructions::asyncContinue(unsigned timeoutMs, ContinueCallback callback) {
    if (!sendRequest("c")) {
        return false;
    }
    mAdapter->asyncGetIndication(timeoutMs,
                                 [callback](const boost::system::error_code& error, PacketDataUnitPtr unit) {
                                     if (error || !unit) {
                                         callback(false);
                                         return;
                                     }
                                     Logging() << "Async continue Indication: " << unit->getDataAsString();
                                     callback(true);
                                 });
    return true;
}

// Sends the resume packet and arranges the wait for its stop reply at once, so that a reply
// arriving before waitForStop is still caught; a zero time-out waits without limit.
bool GdbInstructions::resume(std::string packet) {
    if (!sendRequest(std::move(packet))) {
        return false;
    }
    auto promise = boost::make_shared<boost::promise<Received>>();
    mStopReply = promise->get_future();
    mAdapter->asyncGetIndication(
        0, [promise](const boost::system::error_code& error, PacketDataUnitPtr unit) {
            promise->set_value(Received(error, !error && unit ? unit->getDataAsString() : std::string()));
        });
    return true;
}

// Runs the I/O context one handler at a time until the stop reply is ready; each wake() ends one
// wait, since exchange(false) clears the flag it reads.
GdbInstructions::StopWait GdbInstructions::waitForStop(std::string& reply, std::atomic<bool>& woken) {
    boost::asio::io_context& context = mAdapter->getIoContext();
    while (mStopReply.valid() && !mStopReply.is_ready()) {
        if (woken.exchange(false)) {
            return StopWait::Woken;
        }
        if (context.run_one() == 0) {
            // Stopped: nothing is left to answer, and nobody would fulfil the wait.
            mStopReply = boost::unique_future<Received>();
            mLastFailure = boost::asio::error::operation_aborted;
            return StopWait::Failed;
        }
    }
    const Received broken(boost::asio::error::operation_aborted, std::string());
    // With no resume pending, the future is invalid and the wait fails as aborted.
    const Received received = mStopReply.valid() ? await(std::move(mStopReply), broken, nullptr) : broken;
    mLastFailure = received.first;
    reply = received.second;
    if (mLastFailure) {
        return StopWait::Failed;
    }
    // An empty packet stops nothing: the server does not follow the protocol.
    return reply.empty() ? (protocolError(EPROTO), StopWait::Failed) : StopWait::Stopped;
}
