#include "vuk/gdb/protocol/GdbClient.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>
#include <boost/crc.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/future.hpp>
#include <cerrno>

#include "PacketBudget.h"
#include "vuk/common/Logging.h"
#include "vuk/common/ThreadName.h"
#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/gdb/protocol/GdbInstructions.h"
#include "vuk/gdb/transport/SerialAdapterFactory.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

namespace {

// Data bytes per write request unless set otherwise, and for kAutoChunkSize
// when the server names no PacketSize.
const unsigned kDefaultChunkBytes = 32;
// The image hands out its blocks whole (a multiple of every LAU width); the
// packet budget then cuts each into requests, so only a block's last request
// is short.
const int kWholeBlocks = 1 << 30;
const unsigned kFlashTimeoutMs = 5000;
// Bounds each memory write and read-back, which may be as large as a packet.
const unsigned kMemoryTimeoutMs = 5000;
// A CRC may cover a whole block of the image.
const unsigned kCrcTimeoutMs = 10000;
const unsigned kFlashDoneTimeoutMs = 10000;
const unsigned kRemoteCommandTimeoutMs = 5000;
// A server that is not listening fails the run within a few seconds instead of
// the transport's default of 15.
const unsigned kConnectTimeoutMs = 5000;
// The CRC-32 of "qCRC": polynomial 0x04c11db7, not reflected, starting from all ones, no final xor.
typedef boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> TargetCrc;

// What ended a session, in the user's terms.
std::string sessionErrorText(const boost::system::error_code& error) {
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

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& data, std::size_t offset,
                                std::size_t bytes) {
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                     data.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
}

// Addresses count units of lauWidth bytes.
std::uint32_t addressAt(std::uint32_t address, std::size_t offset, unsigned lauWidth) {
    return static_cast<std::uint32_t>(address + offset / lauWidth);
}

std::uint64_t byteCount(const FirmwareImage::ImageMap& chunks) {
    std::uint64_t bytes = 0;
    for (const auto& chunk : chunks) {
        bytes += chunk.second.size();
    }
    return bytes;
}

}  // namespace

GdbClient::GdbClient(std::string connection, bool littleEndian, int lauSize)
    : mConnection(std::move(connection)),
      mLittleEndian(littleEndian),
      mLauSize(lauSize),
      mConnectTimeoutMs(kConnectTimeoutMs),
      mChunkSize(kDefaultChunkBytes) {}

GdbClient::~GdbClient() { close(); }

void GdbClient::setConsoleHandler(GdbsPacketAdapter::ConsoleHandler handler) {
    mConsoleHandler = std::move(handler);
}

bool GdbClient::open() {
    if (mWork) {
        return false;
    }
    mLastError.clear();
    mIoContext.restart();
    mWork = boost::make_shared<WorkGuard>(mIoContext.get_executor());
    mRawWrites = true;
    mCrcReads = true;
    boost::shared_ptr<GdbInstructions> channel;
    std::string features;
    if (!getInstructionsChannel(channel) || !channel->getSupported(features)) {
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
    channel->startNoAckMode(reply);  // a server without no-ack mode keeps acknowledging
    return true;
}

void GdbClient::stopIoThread() {
    mWork.reset();
    mThread.join();
    mIoContext.restart();
    mWork = boost::make_shared<WorkGuard>(mIoContext.get_executor());
}

void GdbClient::runIoContext() {
    nameThisThread("GdbClient IoService");
    mIoContext.run();
}

void GdbClient::close() {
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
    mSecond = Channel();
    mMain = Channel();
}

bool GdbClient::openChannel(Channel& channel) {
    boost::shared_ptr<SerialAdapter> transport =
        SerialAdapterFactory::getInstance(SerialAdapterFactory::SocketSerial, mConnection);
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

std::string GdbClient::getSessionError() const {
    for (const Channel* used : {&mMain, &mSecond}) {
        if (used->instructions && used->instructions->getLastError()) {
            return sessionErrorText(used->instructions->getLastError());
        }
    }
    return std::string();
}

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
    mSecond = Channel();
    channel = mMain.instructions;
    return true;
}

void GdbClient::asyncContinueIndication(bool) { mRunning = false; }

bool GdbClient::getSupported() {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->getSupported();
}

bool GdbClient::startNoAckMode(std::string& reply) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->startNoAckMode(reply);
}

bool GdbClient::restart() {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->restart();
}

bool GdbClient::step() {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->step();
}

bool GdbClient::cont(unsigned timeoutMs) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->blockingContinue(timeoutMs);
}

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

bool GdbClient::readMemory(std::uint32_t address, std::size_t count, std::vector<std::uint8_t>& data) {
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->readMemory(address, count, data);
}

bool GdbClient::readMemory(std::uint32_t address, std::size_t count, std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> bytes;
    if (!readMemory(address, 2 * count, bytes)) {
        return false;
    }
    values.clear();
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned first = bytes[i];
        const unsigned second = bytes[i + 1];
        values.push_back(
            static_cast<std::uint16_t>(mLittleEndian ? first + 256 * second : 256 * first + second));
    }
    return true;
}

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

bool GdbClient::writeMemory(std::uint32_t address, const std::vector<std::uint8_t>& data, bool rawData) {
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel)) {
        return false;
    }
    return rawData ? channel->writeMemoryX(address, data, kMemoryTimeoutMs)
                   : channel->writeMemory(address, data, kMemoryTimeoutMs);
}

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

bool GdbClient::readRegister(unsigned reg, std::uint32_t& value) {
    boost::shared_ptr<GdbInstructions> channel;
    std::vector<std::uint8_t> bytes;
    if (!getInstructionsChannel(channel) || !channel->readRegister(reg, bytes)) {
        return false;
    }
    value = GdbInstructions::registerValue(bytes, mLittleEndian);
    return true;
}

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

bool GdbClient::loadBinary(FirmwareImage& image, unsigned& entry) {
    entry = image.getEntryAddress();
    if (image.hasDataFlashData() && image.hasRamData()) {
        mLastError = "Mixed memory (Flash and RAM) images are not supported.";
        return false;
    }
    return image.hasRamData() ? loadRam(image) : loadFlash(image);
}

PacketBudget GdbClient::budget(const FirmwareImage& image) const {
    const unsigned chunk = mChunkSize != kAutoChunkSize ? mChunkSize
                           : mPacketSize != 0           ? static_cast<unsigned>(mPacketSize)
                                                        : kDefaultChunkBytes;
    return PacketBudget(mPacketSize, chunk, image.getLauWidthInBytes());
}

void GdbClient::startPhase(Phase phase, std::uint64_t total) {
    mPhase = phase;
    mDone = 0;
    mTotal = total;
    if (mProgress) {
        mProgress(mPhase, mDone, mTotal);
    }
}

void GdbClient::advance(std::uint64_t units) {
    mDone += units;
    if (mProgress) {
        mProgress(mPhase, mDone, mTotal);
    }
}

bool GdbClient::loadRam(FirmwareImage& image) {
    if (!image.checkProgramming(kWholeBlocks)) {
        mLastError = image.getLastError();
        return false;
    }
    if (!eachBlock(Phase::Write, image, image.getRamBlocks(), &GdbClient::writeRamChunk)) {
        return failLoad("Memory write failed.");
    }
    return true;
}

// Blocks are cut into packets as they go: a copy of the image in chunks would
// cost several times its size.
bool GdbClient::eachBlock(Phase phase, const FirmwareImage& image, const FirmwareImage::ImageMap& blocks,
                          BlockStep step) {
    const PacketBudget packets = budget(image);
    startPhase(phase, byteCount(blocks));
    for (const auto& block : blocks) {
        if (!(this->*step)(block.first, block.second, packets, image.getLauWidthInBytes())) {
            return false;
        }
    }
    return true;
}

// Writes with "X" while the server takes it. A server without "X" (QEMU answers
// it with the empty "not supported" reply) gets this piece again, and every
// later one, as a hexadecimal "M" write, in pieces sized for hexadecimal; an
// error reply fails the write.
bool GdbClient::writeRamChunk(std::uint32_t address, const std::vector<std::uint8_t>& data,
                              const PacketBudget& packets, unsigned lauWidth) {
    boost::shared_ptr<GdbInstructions> channel;
    std::size_t offset = 0;
    while (offset < data.size()) {
        const bool raw = mRawWrites;
        const std::size_t bytes =
            packets.fit(data, offset, GdbInstructions::kMemoryWriteHeader,
                        raw ? PacketBudget::Encoding::Binary : PacketBudget::Encoding::Hex);
        if (bytes == 0 || !getInstructionsChannel(channel)) {
            return false;
        }
        if (!writeMemory(addressAt(address, offset, lauWidth), slice(data, offset, bytes), raw)) {
            if (!raw || !channel->wasUnsupported()) {
                return false;
            }
            mRawWrites = false;
            continue;
        }
        offset += bytes;
        advance(bytes);
    }
    return true;
}

bool GdbClient::failLoad(const std::string& message) {
    const std::string cause = getSessionError();
    mLastError = cause.empty() ? message : message + " " + cause;
    return false;
}

bool GdbClient::loadFlash(FirmwareImage& image) {
    std::vector<FirmwareImage::AddressRange> eraseRanges;
    if (!image.getEraseRangesForFlashProgramming(kWholeBlocks, eraseRanges)) {
        mLastError = image.getLastError();
        return false;
    }
    if (!eraseFlash(eraseRanges)) {
        return failLoad("Unable to erase flash.");
    }
    if (!eachBlock(Phase::Write, image, image.getFlashBlocks(), &GdbClient::writeFlashChunk)) {
        return failLoad("Flash write failed.");
    }
    if (!flashDone()) {
        return failLoad("Completion of Flash write failed.");
    }
    return true;
}

bool GdbClient::eraseFlash(const std::vector<FirmwareImage::AddressRange>& ranges) {
    std::uint64_t total = 0;
    for (const auto& range : ranges) {
        total += std::uint64_t(std::get<1>(range)) - std::get<0>(range) + 1;
    }
    startPhase(Phase::Erase, total);
    for (const auto& range : ranges) {
        const std::uint32_t first = std::get<0>(range);
        // In 64 bits: the image refuses ranges whose length would wrap to 0 in 32.
        const std::uint64_t length = std::uint64_t{std::get<1>(range)} - first + 1;
        Logging() << boost::format("Erasing zone starting 0x%x, len = 0x%x") % first % length;
        if (!flashErase(first, static_cast<std::uint32_t>(length))) {
            return false;
        }
        advance(length);
    }
    return true;
}

bool GdbClient::writeFlashChunk(std::uint32_t address, const std::vector<std::uint8_t>& data,
                                const PacketBudget& packets, unsigned lauWidth) {
    for (std::size_t offset = 0; offset < data.size();) {
        const std::size_t bytes =
            packets.fit(data, offset, GdbInstructions::kFlashWriteHeader, PacketBudget::Encoding::Binary);
        const std::uint32_t at = addressAt(address, offset, lauWidth);
        Logging() << boost::format("Writing: 0x%x , len = 0x%x") % at % bytes;
        if (bytes == 0 || !flashWrite(at, slice(data, offset, bytes))) {
            return false;
        }
        offset += bytes;
        advance(bytes);
    }
    return true;
}

bool GdbClient::verifyBinary(FirmwareImage& image) {
    const FirmwareImage::ImageMap& blocks =
        image.hasRamData() ? image.getRamBlocks() : image.getFlashBlocks();
    return eachBlock(Phase::Verify, image, blocks, &GdbClient::verifyBlock);
}

// A matching CRC settles a block in one request; otherwise it is read back
// in pieces to find the first byte that differs.
bool GdbClient::verifyBlock(std::uint32_t address, const std::vector<std::uint8_t>& expected,
                            const PacketBudget& packets, unsigned lauWidth) {
    if (mCrcReads && crcMatches(address, expected)) {
        advance(expected.size());
        return true;
    }
    boost::shared_ptr<GdbInstructions> channel;
    for (std::size_t offset = 0; offset < expected.size();) {
        const std::size_t bytes = std::min(packets.readBytes(), expected.size() - offset);
        const std::uint32_t at = addressAt(address, offset, lauWidth);
        std::vector<std::uint8_t> found;
        if (!getInstructionsChannel(channel) || !channel->readMemory(at, bytes, found, kMemoryTimeoutMs)) {
            return failLoad((boost::format("Unable to read back memory at 0x%x.") % at).str());
        }
        const auto first = expected.begin() + static_cast<std::ptrdiff_t>(offset);
        const auto difference = std::mismatch(found.begin(), found.end(), first);
        if (difference.first != found.end()) {
            const std::size_t where = offset + static_cast<std::size_t>(difference.first - found.begin());
            mLastError = (boost::format("Verification failed at 0x%x: expected 0x%02x, found 0x%02x.") %
                          addressAt(address, where, lauWidth) % unsigned(*difference.second) %
                          unsigned(*difference.first))
                             .str();
            return false;
        }
        offset += bytes;
        advance(bytes);
    }
    return true;
}

bool GdbClient::crcMatches(std::uint32_t address, const std::vector<std::uint8_t>& expected) {
    boost::shared_ptr<GdbInstructions> channel;
    std::uint32_t found = 0;
    if (!getInstructionsChannel(channel) ||
        !channel->computeCrc(address, static_cast<std::uint32_t>(expected.size()), found, kCrcTimeoutMs)) {
        mCrcReads = false;
        return false;
    }
    TargetCrc crc;
    crc.process_bytes(expected.data(), expected.size());
    return crc.checksum() == found;
}
