/*
 * Runs one GDB remote-protocol session over a socket transport and turns each caller request into
 * calls on a GdbInstructions channel. open() starts the I/O context, asks qSupported, caps the
 * packet size and tries no-ack mode; every later request first goes through
 * getInstructionsChannel, which refuses once the session has failed. While the target runs after
 * asyncCont(), a background thread runs the I/O context for the stop reply and requests travel
 * over a second connection; the first request after the stop joins that thread and drops the
 * second connection. A transport or protocol failure recorded on either channel ends the session
 * and becomes the user-facing text of getSessionError(). close() cancels both channels, joins the
 * thread and drains queued completions so that the client can be opened again.
 */
#include "vuk/gdb/protocol/GdbClient.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/future.hpp>
#include <cerrno>

#include "vuk/common/Logging.h"
#include "vuk/common/ThreadName.h"
#include "vuk/gdb/protocol/GdbInstructions.h"
#include "vuk/gdb/protocol/PacketBudget.h"
#include "vuk/gdb/transport/SerialAdapterFactory.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

namespace {

// Bounds each vFlashErase and each vFlashWrite request.
const unsigned kFlashTimeoutMs = 5000;
// Bounds each memory write and read-back, which may be as large as a packet.
const unsigned kMemoryTimeoutMs = 5000;
// A CRC may cover a whole block of the image.
const unsigned kCrcTimeoutMs = 10000;
// vFlashDone may commit buffered writes to flash, so it gets twice the time of a single erase or
// write.
const unsigned kFlashDoneTimeoutMs = 10000;
// Bounds a qRcmd monitor command until its final reply.
const unsigned kRemoteCommandTimeoutMs = 5000;
// A server that is not listening fails the run within a few seconds instead of
// the transport's default of 15.
const unsigned kConnectTimeoutMs = 5000;
// A memory piece when the server names no PacketSize, as for the writes.
const unsigned kSmallestPieceBytes = 32;

// Copies the bytes in [offset, offset + bytes); writeMemoryPieces only passes counts from
// PacketBudget::fit for that offset.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& data, std::size_t offset,
                                std::size_t bytes) {
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                     data.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
}

// What ended a session, in the user's terms.
std::string sessionErrorText(const boost::system::error_code& error) {
    // The asio conditions come first; the errno values below are those recorded by
    // GdbInstructions::protocolError, and any other error, including one outside the system
    // category (mapped to 0), gets the lost-connection text.
    if (error == boost::asio::error::timed_out) {
        return "The GDB server did not answer in time.";
    }
    if (error == boost::asio::error::message_size) {
        return (boost::format("The GDB server sent a packet larger than %1% bytes.") %
                GdbsPacketAdapter::kMaxReceivedPayload)
            .str();
    }
    if (error == boost::asio::error::try_again) {
        return "The GDB server refused a request.";
    }
    switch (error.category() == boost::system::system_category() ? error.value() : 0) {
        case EBADMSG:
            return "The GDB server sent damaged packets.";
        case EPROTO:
            return "The GDB server sent a reply that does not belong to the request.";
        case EFBIG:
            return (boost::format("The GDB server sent an object larger than %1% MiB.") %
                    (GdbInstructions::kMaxObjectSize >> 20))
                .str();
        default:
            return "The connection to the GDB server was lost (" + error.message() + ").";
    }
}

}  // namespace

// Only stores the settings; nothing connects until open().
GdbClient::GdbClient(std::string connection, bool littleEndian, int lauSize)
    : mConnection(std::move(connection)),
      mLittleEndian(littleEndian),
      mLauSize(lauSize),
      mConnectTimeoutMs(kConnectTimeoutMs) {}

// Cancels and joins anything still running, so that no handler outlives the client.
GdbClient::~GdbClient() { close(); }

// Each channel's packet adapter receives the handler when openChannel creates it, so it must be
// set before open() to reach the main connection.
void GdbClient::setConsoleHandler(GdbsPacketAdapter::ConsoleHandler handler) {
    mConsoleHandler = std::move(handler);
}

// Returns false when already open; on any failure the client is closed again and getLastError()
// holds the reason.
bool GdbClient::open() {
    if (mWork) {
        return false;
    }
    mLastError.clear();
    // A context that ran out of work during an earlier close() must be restarted before run_one()
    // or run() will work again.
    mIoContext.restart();
    // The guard keeps run() and run_one() from returning merely because no transfer is pending.
    mWork = boost::make_shared<WorkGuard>(mIoContext.get_executor());
    boost::shared_ptr<GdbInstructions> channel;
    std::string features;
    // The qSupported exchange is the first request, so getInstructionsChannel opens the main
    // connection here.
    if (!getInstructionsChannel(channel) || !channel->getSupported(features)) {
        // A message from openChannel takes precedence; otherwise the channel's recorded failure
        // supplies one.
        if (mLastError.empty()) {
            mLastError = getSessionError();
        }
        close();
        return false;
    }
    // Replies are read up to this size, and "m" reads are sized by the PacketSize.
    mPacketSize = std::min(PacketBudget::parsePacketSize(features),
                           std::size_t(GdbsPacketAdapter::kMaxReceivedPayload));
    std::string reply;
    mNoAck = channel->startNoAckMode(reply);  // a server without no-ack mode keeps acknowledging
    // A new session tries qCRC again even if the previous one had given it up.
    mCrc = true;
    // Stray packets are counted from the start of this session.
    mKnownStrays = 0;
    return true;
}

// Once the work guard is dropped, run() returns as soon as no handler is queued, which lets join()
// finish; a restarted context with a fresh guard is then ready for the caller's own run_one()
// waits.
void GdbClient::stopIoThread() {
    mWork.reset();
    mThread.join();
    mIoContext.restart();
    mWork = boost::make_shared<WorkGuard>(mIoContext.get_executor());
}

// Body of the background thread started by asyncCont; it returns once the work guard is gone and
// nothing remains queued.
void GdbClient::runIoContext() {
    nameThisThread("GdbClient IoService");
    mIoContext.run();
}

// Safe to call repeatedly: an unopened client has no channels, no guard and no joinable thread.
void GdbClient::close() {
    // Cancelling first makes pending reads and writes complete with an error instead of waiting
    // for the server.
    for (Channel* channel : {&mSecond, &mMain}) {
        if (channel->instructions) {
            channel->instructions->cancel();
        }
    }
    mWork.reset();
    if (mThread.joinable()) {
        mThread.join();
    }
    // Completions of the cancelled transfers run here, so that none is left
    // queued for a later session.
    mIoContext.restart();
    mIoContext.run();
    // Dropping both channels releases their transports; the next open() creates fresh ones.
    mSecond = Channel();
    mMain = Channel();
}

// Builds transport, async bridge, packet adapter and instruction layer for one connection; on
// failure the channel is left untouched.
bool GdbClient::openChannel(Channel& channel) {
    boost::shared_ptr<SerialAdapter> transport =
        SerialAdapterFactory::getInstance(SerialAdapterFactory::SocketSerial, mConnection);
    // The factory's last error belongs to this getInstance call only while it is read immediately.
    const std::string loadError = SerialAdapterFactory::getLastError();
    transport->setParameter("connect_timeout_ms", std::to_string(mConnectTimeoutMs));
    if (!transport->open()) {
        const int code = transport->getErrorCode();
        std::string description;
        int detail = 0;
        transport->getErrorDescription(code, description, &detail);
        Logging() << "Unable to open port: " << description;
        // The caller hears of a missing plug-in, or of a failure the adapter
        // could name with an error code; a plain refusal is its own message.
        mLastError = !loadError.empty() ? loadError : code != 0 ? description : std::string();
        return false;
    }
    boost::shared_ptr<SerialAsyncIoObject> bridge = boost::make_shared<SerialAsyncIoObject>(mIoContext);
    bridge->setAdapter(transport);
    channel.transport = transport;
    channel.packets = boost::make_shared<GdbsPacketAdapter>(bridge);
    channel.packets->setConsoleHandler(mConsoleHandler);
    channel.instructions = boost::make_shared<GdbInstructions>(channel.packets);
    // While the target runs, the I/O thread waits for its stop reply and runs
    // the context for the second connection too.
    channel.instructions->setRunsIoContext(!mRunning);
    return true;
}

// The main connection's failure is reported before the second's; an empty code means the session
// is still usable.
boost::system::error_code GdbClient::sessionFailure() const {
    for (const Channel* used : {&mMain, &mSecond}) {
        if (used->instructions && used->instructions->getLastFailure()) {
            return used->instructions->getLastFailure();
        }
    }
    return boost::system::error_code();
}

std::string GdbClient::getSessionError() const {
    const boost::system::error_code failure = sessionFailure();
    return failure ? sessionErrorText(failure) : std::string();
}

// True for the failures that mean the server broke the protocol (oversized packet, refused
// request, damaged or mismatched replies, oversized object), as opposed to a timeout or lost
// connection.
bool GdbClient::brokeProtocol() const {
    const boost::system::error_code failure = sessionFailure();
    if (failure == boost::asio::error::message_size || failure == boost::asio::error::try_again) {
        return true;
    }
    const int code = failure.category() == boost::system::system_category() ? failure.value() : 0;
    return code == EBADMSG || code == EPROTO || code == EFBIG;
}

// Zero before the main connection exists.
std::size_t GdbClient::strayCount() const { return mMain.packets ? mMain.packets->getStrayCount() : 0; }

// Picks the connection for the next request: the main one while the target is stopped, a second
// one while it runs.
bool GdbClient::getInstructionsChannel(boost::shared_ptr<GdbInstructions>& channel) {
    // Without the I/O thread no request would ever complete; after a lost
    // connection or a protocol violation the session is over: a reconnected
    // transport would talk to a server that knows nothing of it.
    if (!mWork || !getSessionError().empty()) {
        return false;
    }
    if (!mMain.instructions && !openChannel(mMain)) {
        return false;
    }
    if (mRunning) {
        // The main connection waits for the stop reply; talk over a second one.
        if (!mSecond.instructions && !openChannel(mSecond)) {
            return false;
        }
        channel = mSecond.instructions;
        return true;
    }
    if (mThread.joinable()) {
        // The target stopped: the stop reply was the I/O thread's last work.
        stopIoThread();
    }
    // Stopped, so the second connection is no longer needed; the next run opens a new one.
    mSecond = Channel();
    channel = mMain.instructions;
    return true;
}

// Runs on the I/O thread when the stop reply arrives or its wait fails; either way the target is
// treated as stopped and the next request joins the thread.
void GdbClient::asyncContinueIndication(bool) { mRunning = false; }

bool GdbClient::getSupported() {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->getSupported();
}

bool GdbClient::startNoAckMode(std::string& reply) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->startNoAckMode(reply);
}

// After "R" the server's state is unknown, so synchronise drains replies until a stop reply, and
// the stray count seen then becomes the new baseline.
bool GdbClient::restart() {
    boost::shared_ptr<GdbInstructions> channel;
    unsigned skipped = 0;
    if (!getInstructionsChannel(channel) || !channel->restart() || !channel->synchronise(skipped)) {
        return false;
    }
    mKnownStrays = strayCount();
    return true;
}

// True only when the "?" exchange got a stop reply at once and no stray packet arrived since the
// last check; either way the stray baseline moves to the current count.
bool GdbClient::checkReplies() {
    boost::shared_ptr<GdbInstructions> channel;
    unsigned skipped = 0;
    if (!getInstructionsChannel(channel) || !channel->synchronise(skipped)) {
        return false;
    }
    // For example, one skipped leftover reply, or a stray count of 3 against a baseline of 2,
    // makes the result false.
    const bool inStep = skipped == 0 && strayCount() == mKnownStrays;
    mKnownStrays = strayCount();
    return inStep;
}

bool GdbClient::step() {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->step();
}

// Blocks until the target stops or timeoutMs passes; a zero time-out lets the target run without
// limit.
bool GdbClient::cont(unsigned timeoutMs) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->blockingContinue(timeoutMs);
}

// Returns at once after sending "c"; the stop reply is awaited on the background thread, which is
// started here if it is not already running.
bool GdbClient::asyncCont() {
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel)) {
        return false;
    }
    // Set before the request: a stop reply that comes at once clears it on the I/O thread.
    mRunning = true;
    if (!channel->asyncContinue(
            0, boost::bind(&GdbClient::asyncContinueIndication, this, boost::placeholders::_1))) {
        mRunning = false;
        return false;
    }
    // A thread kept from an earlier run is reused rather than started twice.
    if (!mThread.joinable()) {
        mThread = boost::thread(&GdbClient::runIoContext, this);
    }
    return true;
}

bool GdbClient::remoteCommand(const std::string& command, std::string& output) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) &&
           channel->remoteCommand(command, output, kRemoteCommandTimeoutMs);
}

bool GdbClient::readObject(const std::string& object, const std::string& annex, std::string& content) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->readObject(object, annex, content);
}

bool GdbClient::flashErase(std::uint32_t address, std::uint32_t length) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->flashErase(address, length, kFlashTimeoutMs);
}

bool GdbClient::flashWrite(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->flashWrite(address, data, kFlashTimeoutMs);
}

bool GdbClient::flashDone() {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->flashDone(kFlashDoneTimeoutMs);
}

// The reply must hold exactly count bytes, or the channel records a protocol error.
bool GdbClient::readMemory(std::uint32_t address, std::size_t count, std::vector<std::uint8_t>& data) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->readMemory(address, count, data);
}

// Reads 2 * count bytes and pairs them in target order: little-endian 0x34, 0x12 gives 0x1234,
// big-endian gives 0x3412.
bool GdbClient::readMemory(std::uint32_t address, std::size_t count, std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> bytes;
    if (!readMemory(address, 2 * count, bytes)) {
        return false;
    }
    values.clear();
    // An odd trailing byte would be ignored; the length read is always even.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned first = bytes[i];
        const unsigned second = bytes[i + 1];
        values.push_back(
            static_cast<std::uint16_t>(mLittleEndian ? first + 256 * second : 256 * first + second));
    }
    return true;
}

// Builds each 32-bit value from two 16-bit halves in target order, reading 4 * count bytes in all;
// little-endian halves 0x5678, 0x1234 give 0x12345678.
bool GdbClient::readMemory(std::uint32_t address, std::size_t count, std::vector<std::uint32_t>& values) {
    std::vector<std::uint16_t> halves;
    if (!readMemory(address, 2 * count, halves)) {
        return false;
    }
    values.clear();
    for (std::size_t i = 0; i + 1 < halves.size(); i += 2) {
        const std::uint32_t first = halves[i];
        const std::uint32_t second = halves[i + 1];
        values.push_back(mLittleEndian ? first + 65536 * second : 65536 * first + second);
    }
    return true;
}

// rawData selects the binary "X" packet; otherwise the bytes travel as hexadecimal in an "M"
// packet.
bool GdbClient::writeMemory(std::uint32_t address, const std::vector<std::uint8_t>& data, bool rawData) {
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel)) {
        return false;
    }
    return rawData ? channel->writeMemoryX(address, data, kMemoryTimeoutMs)
                   : channel->writeMemory(address, data, kMemoryTimeoutMs);
}

// Splits each value into bytes in target order: 0x1234 becomes 34 12 little-endian or 12 34
// big-endian.
bool GdbClient::writeMemory(std::uint32_t address, const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t value : values) {
        const std::uint8_t low = static_cast<std::uint8_t>(value & 0xFF);
        const std::uint8_t high = static_cast<std::uint8_t>(value >> 8);
        bytes.push_back(mLittleEndian ? low : high);
        bytes.push_back(mLittleEndian ? high : low);
    }
    return writeMemory(address, bytes, false);
}

// Splits into 16-bit halves in target order and hands them to the 16-bit writer, so the byte order
// applies at both levels.
bool GdbClient::writeMemory(std::uint32_t address, const std::vector<std::uint32_t>& values) {
    std::vector<std::uint16_t> halves;
    for (std::uint32_t value : values) {
        const std::uint16_t low = static_cast<std::uint16_t>(value & 0xFFFF);
        const std::uint16_t high = static_cast<std::uint16_t>(value >> 16);
        halves.push_back(mLittleEndian ? low : high);
        halves.push_back(mLittleEndian ? high : low);
    }
    return writeMemory(address, halves);
}

// Splits a long read into requests no larger than what PacketBudget allows for a reply, appending
// each piece in address order.
bool GdbClient::readMemoryPieces(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& data) {
    const std::size_t piece = PacketBudget(mPacketSize, pieceBytes(), 1).readBytes();
    data.clear();
    data.reserve(length);
    std::vector<std::uint8_t> found;
    // Each successful read returns exactly the requested count, so the offset always advances by
    // the piece just read.
    for (std::size_t offset = 0; offset < length; offset += found.size()) {
        if (!readMemory(static_cast<std::uint32_t>(address + offset), std::min(piece, length - offset),
                        found)) {
            return false;
        }
        data.insert(data.end(), found.begin(), found.end());
    }
    return true;
}

// Splits data into hex "M" writes whose packets, header included, fit the packet budget.
bool GdbClient::writeMemoryPieces(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    const PacketBudget packets(mPacketSize, pieceBytes(), 1);
    for (std::size_t offset = 0; offset < data.size();) {
        const std::size_t bytes =
            packets.fit(data, offset, GdbInstructions::kMemoryWriteHeader, PacketBudget::Encoding::Hex);
        // A zero fit means not even one byte fits; stopping here keeps the loop from spinning
        // without progress.
        if (bytes == 0 ||
            !writeMemory(static_cast<std::uint32_t>(address + offset), slice(data, offset, bytes), false)) {
            return false;
        }
        offset += bytes;
    }
    return true;
}

bool GdbClient::resume(const std::string& packet) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->resume(packet);
}

// Waits for the stop reply that a preceding resume() arranged on this channel.
GdbClient::StopWait GdbClient::waitForStop(std::string& reply) {
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel)) {
        return StopWait::Failed;
    }
    return channel->waitForStop(reply, mWoken);
}

// The flag is checked by the wait loop; the empty posted handler makes its blocking run_one()
// return so the check happens now.
void GdbClient::wake() {
    mWoken = true;
    // Ends the wait's run_one().
    boost::asio::post(mIoContext, []() {});
}

// Sends the interrupt straight over the main connection's packet adapter, because that connection
// may be waiting for a stop reply and cannot go through a request exchange.
bool GdbClient::interrupt() {
    if (!mMain.packets || !getSessionError().empty()) {
        return false;
    }
    mMain.packets->asyncInterrupt();
    return true;
}

// The register's bytes come in target order; registerValue turns them into a number.
bool GdbClient::readRegister(unsigned reg, std::uint32_t& value) {
    boost::shared_ptr<GdbInstructions> channel;
    std::vector<std::uint8_t> bytes;
    if (!getInstructionsChannel(channel) || !channel->readRegister(reg, bytes)) {
        return false;
    }
    value = GdbInstructions::registerValue(bytes, mLittleEndian);
    return true;
}

// Always sends four bytes in target order: 0x12345678 goes as 78 56 34 12 little-endian or 12 34
// 56 78 big-endian.
bool GdbClient::writeRegister(unsigned reg, std::uint32_t value) {
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel)) {
        return false;
    }
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 4; ++i) {
        const int shift = mLittleEndian ? 8 * i : 8 * (3 - i);
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return channel->writeRegister(reg, bytes);
}

// Zero stands for no named PacketSize; 32 bytes are then the unit for reads and writes.
unsigned GdbClient::pieceBytes() const {
    return mPacketSize != 0 ? static_cast<unsigned>(mPacketSize) : kSmallestPieceBytes;
}

// After one failed qCRC the client answers false without asking again until the next open().
bool GdbClient::computeCrc(std::uint32_t address, std::uint32_t length, std::uint32_t& crc) {
    boost::shared_ptr<GdbInstructions> channel;
    if (!mCrc || !getInstructionsChannel(channel)) {
        return false;
    }
    mCrc = channel->computeCrc(address, length, crc, kCrcTimeoutMs);
    return mCrc;
}
