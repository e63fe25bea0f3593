/*
 * Serves one accepted connection of the simulated GDB server. Each read appends bytes to mInput;
 * pump cuts out "$...#xx" frames, and handlePacket checks, decodes, records and acknowledges each
 * packet. answer then runs dispatch, where a matching fault from the options can replace or
 * distort the reply, and serve, which carries out the command on the server's shared target.
 * Replies are escaped, optionally run-length encoded and queued in mOutbox, which keeps one write
 * in flight. Timers delay replies, stop replies and endless repeats; every handler holds a
 * shared_from_this reference, and mClosed stops all work after close.
 */
#include "GdbSimSession.h"

#include <boost/asio/write.hpp>
#include <boost/crc.hpp>
#include <boost/format.hpp>
#include <cstdio>
#include <cstdlib>

#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

// Two lowercase digits per byte, e.g. "\n" gives "0a".
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

// Strict: the whole text must be hexadecimal and not empty.
bool parseNumber(const std::string& text, std::uint32_t& value) {
    // At most eight digits, so the value always fits 32 bits; "", "0x10" and "-1" are refused.
    if (text.empty() || text.size() > 8 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    value = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Two digits per byte, so odd lengths fail; bytes is cleared first and may hold a partial result
// when a later pair is not hex.
bool fromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::uint32_t byte;
        if (!parseNumber(hex.substr(i, 2), byte)) {
            return false;
        }
        bytes += static_cast<char>(byte);
    }
    return true;
}

// The byte sum modulo 256, e.g. "ff" is 0x66 + 0x66 = 0xcc.
unsigned checksum(const std::string& bytes) {
    unsigned sum = 0;
    for (unsigned char byte : bytes) {
        sum += byte;
    }
    return sum & 0xFF;
}

// "}" xors the next byte with 0x20, so "}\x03" is "#". "*" repeats the last output byte (next byte
// - 29) more times, so "0*," gives sixteen zeros.
std::string decode(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '}' && i + 1 < raw.size()) {
            out += static_cast<char>(raw[++i] ^ 0x20);
        } else if (raw[i] == '*' && i + 1 < raw.size() && !out.empty()) {
            int count = static_cast<unsigned char>(raw[++i]) - 29;
            out.append(count > 0 ? count : 0, out.back());
        } else {
            out += raw[i];
        }
    }
    return out;
}

// The four bytes with meaning in a frame become "}" and the byte xor 0x20, e.g. "*" (0x2a) becomes
// "}" and 0x0a.
std::string escape(const std::string& payload) {
    std::string out;
    for (char c : payload) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

// Runs of four or more equal plain characters become the character, "*" and
// the repeat count + 29; counts that would encode as "#" or "$" are avoided.
std::string runLengthEncode(const std::string& escaped) {
    std::string out;
    std::size_t i = 0;
    while (i < escaped.size()) {
        char c = escaped[i];
        std::size_t run = 1;
        // A "}" and the byte it escapes are copied one at a time, so an escape pair is never split
        // or folded into a run.
        bool plain = c != '}' && (i == 0 || escaped[i - 1] != '}');
        while (plain && i + run < escaped.size() && escaped[i + run] == c) {
            ++run;
        }
        out += c;
        // At most 97 repeats keep the count byte at 126 or below. Counts of 6 and 7 would encode
        // as "#" and "$", so 5 are taken and the rest handled later; seven equal bytes become the
        // byte, "*", the byte 34 (5 + 29) and one more plain copy.
        std::size_t repeats = std::min<std::size_t>(run - 1, 97);
        if (repeats == 6 || repeats == 7) {
            repeats = 5;
        }
        // Fewer than three repeats would not shorten anything, so one byte is copied and scanning
        // moves on by one.
        if (repeats >= 3) {
            out += '*';
            out += static_cast<char>(repeats + 29);
            i += repeats + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// An empty prefix matches every text.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::uint8_t> toBytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Served as "target.xml" when options.targetXml is empty.
const char* const kDefaultTargetXml =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "  <architecture>arm</architecture>\n"
    "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "    <reg name=\"r0\" bitsize=\"32\"/>\n"
    "    <reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\"/>\n"
    "    <reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
    "    <reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\"/>\n"
    "    <reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
    "  </feature>\n"
    "</target>\n";

}  // namespace

// The timers share the socket's executor, so their handlers run on the server's io thread
// alongside reads and writes.
GdbSimSession::GdbSimSession(GdbServerSim& server, boost::asio::ip::tcp::socket socket, std::size_t index)
    : mServer(server),
      mSocket(std::move(socket)),
      mIndex(index),
      mReplyTimer(mSocket.get_executor()),
      mStopTimer(mSocket.get_executor()),
      mRepeatTimer(mSocket.get_executor()) {}

// Kept out of the constructor because read takes shared_from_this, which needs an owning
// shared_ptr to exist already.
void GdbSimSession::start() { read(); }

// Repeat calls return early, so a disconnect is recorded at most once per session; cancelling the
// timers ends their pending waits with an error, which drops their references.
void GdbSimSession::close() {
    if (mClosed) {
        return;
    }
    mClosed = true;
    boost::system::error_code ignored;
    mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    mSocket.close(ignored);
    mReplyTimer.cancel();
    mStopTimer.cancel();
    mRepeatTimer.cancel();
    mServer.recordDisconnect();
}

// Each completion logs the raw bytes, parses what it can and re-arms, so self keeps the session
// alive until a read fails or it is closed.
void GdbSimSession::read() {
    auto self = shared_from_this();
    mSocket.async_read_some(boost::asio::buffer(mReadBuffer),
                            [this, self](const boost::system::error_code& error, std::size_t size) {
                                if (error || mClosed) {
                                    close();
                                    return;
                                }
                                mServer.recordRaw(mIndex, mReadBuffer.data(), size);
                                mInput.append(mReadBuffer.data(), size);
                                pump();
                                read();
                            });
}

void GdbSimSession::pump() {
    // Stops while a delayed reply is pending, so later packets wait in mInput and replies keep
    // their order; the reply timer calls pump again.
    while (!mBusy && !mClosed && !mInput.empty()) {
        char first = mInput[0];
        if (first != '$') {
            mInput.erase(0, 1);
            // A "-" asks for the last packet again; "+" and stray bytes are ignored.
            if (first == '-' && !mNoAck && !mLastFrame.empty()) {
                // The stored frame is resent directly, so it takes no new reply number and is not
                // damaged by badChecksumReply.
                send(mLastFrame);
            }
            continue;
        }
        std::size_t hash = mInput.find('#');
        // An incomplete frame waits for more input; a frame ends two bytes after the first "#".
        if (hash == std::string::npos || hash + 3 > mInput.size()) {
            return;
        }
        std::string raw = mInput.substr(1, hash - 1);
        std::string sum = mInput.substr(hash + 1, 2);
        mInput.erase(0, hash + 3);
        const GdbSimOptions& options = mServer.options();
        // With dropOversized, a frame whose encoded body reaches packetSize is discarded with no
        // ack, no record and no reply.
        if (options.dropOversized && options.packetSize != 0 && raw.size() >= options.packetSize) {
            continue;
        }
        handlePacket(raw, sum);
    }
}

void GdbSimSession::handlePacket(const std::string& raw, const std::string& sum) {
    std::uint32_t expected = 0;
    // In ack mode a wrong or malformed checksum gets "-", and the packet is neither recorded nor
    // answered; in no-ack mode the checksum is not read.
    if (!mNoAck && (!parseNumber(sum, expected) || expected != checksum(raw))) {
        send("-");
        return;
    }
    std::string payload = decode(raw);
    std::size_t count = mServer.recordPacket(payload);
    // The count spans all connections, so the Nth packet overall closes the listener and every
    // session before any ack.
    if (mServer.options().closeAfterPackets && count >= mServer.options().closeAfterPackets) {
        mServer.closeAll();
        return;
    }
    // Refusing faults act before the "+", so the client sees "-", nothing or a close in its place.
    if (refusedOnReceipt(payload)) {
        return;
    }
    if (!mNoAck) {
        send("+");
    }
    // A stray frame set by StrayAfterNext on an earlier packet goes out right after this packet's
    // ack.
    if (mStray) {
        send(frame(*mStray));
        mStray.reset();
    }
    // In microseconds, e.g. replyDelayMs 2 plus a 1000-byte vFlashWrite at 500 ns per byte gives
    // 2000 + 500 = 2500.
    const unsigned delayUs = mServer.options().replyDelayMs * 1000 + flashTimeUs(payload);
    if (delayUs == 0) {
        answer(payload);
        return;
    }
    mBusy = true;
    auto self = shared_from_this();
    mReplyTimer.expires_after(std::chrono::microseconds(delayUs));
    // payload is captured by value because it is a local of this call; after a cancel or close
    // nothing is sent and pump is not resumed.
    mReplyTimer.async_wait([this, self, payload](const boost::system::error_code& error) {
        if (error || mClosed) {
            return;
        }
        mBusy = false;
        answer(payload);
        pump();
    });
}

// Scans every fault in order; only Nack, Silent and Disconnect refuse, and a matching fault of
// another kind does not end the scan.
bool GdbSimSession::refusedOnReceipt(const std::string& payload) {
    for (const GdbSimFault& fault : mServer.options().faults) {
        if (!startsWith(payload, fault.prefix)) {
            continue;
        }
        switch (fault.action) {
            case GdbSimFault::Nack:
                send("-");
                return true;
            case GdbSimFault::Silent:
                return true;
            case GdbSimFault::Disconnect:
                close();
                return true;
            default:
                break;
        }
    }
    return false;
}

void GdbSimSession::answer(const std::string& payload) {
    Reply reply = dispatch(payload);
    // No reply means dispatch has already sent what goes out, or the command has none.
    if (!reply) {
        return;
    }
    sendReply(*reply);
    // The switch takes effect once the "OK" is out, as in real servers.
    if (payload == "QStartNoAckMode" && *reply == "OK") {
        mNoAck = true;
    }
}

GdbSimSession::Reply GdbSimSession::dispatch(const std::string& payload) {
    const GdbSimOptions& options = mServer.options();
    // The first fault whose prefix matches decides. EmptyReply, ErrorReply, FixedReply, Endless
    // and NoReply never call serve, so the command has no effect on the target; Garbled,
    // ExtraReply, BadChecksum, Preceded and StrayAfterNext carry it out.
    for (const GdbSimFault& fault : options.faults) {
        if (startsWith(payload, fault.prefix)) {
            switch (fault.action) {
                case GdbSimFault::EmptyReply:
                    return std::string();
                case GdbSimFault::ErrorReply:
                    return std::string("E01");
                case GdbSimFault::FixedReply:
                    return fault.text;
                // The text goes out raw, with no reply number, while mLastFrame holds the real
                // frame, so a "-" brings the correct reply; with no real reply nothing is sent.
                case GdbSimFault::Garbled: {
                    Reply real = serve(payload);
                    if (real) {
                        send(fault.text);
                        mLastFrame = frame(*real);
                    }
                    return std::nullopt;
                }
                // Both frames leave in one write; mLastFrame is the extra frame, so a "-" repeats
                // only that one.
                case GdbSimFault::ExtraReply: {
                    Reply real = serve(payload);
                    mLastFrame = frame(fault.text);
                    send((real ? frame(*real) : std::string()) + mLastFrame);
                    return std::nullopt;
                }
                // The damaged frame is stored as mLastFrame, so every retransmission is damaged
                // too; with no real reply, an empty frame is damaged.
                case GdbSimFault::BadChecksum: {
                    Reply real = serve(payload);
                    mLastFrame = damaged(frame(real ? *real : std::string()));
                    send(mLastFrame);
                    return std::nullopt;
                }
                case GdbSimFault::Endless:
                    // The text goes out now and every 20 ms until the session closes; the packet
                    // itself gets no reply.
                    repeat(fault.text);
                    return std::nullopt;
                case GdbSimFault::Preceded:
                    // The raw text comes before the normal reply.
                    send(fault.text);
                    return serve(payload);
                case GdbSimFault::StrayAfterNext:
                    mStray = fault.text;
                    return serve(payload);
                case GdbSimFault::NoReply:
                case GdbSimFault::Nack:
                case GdbSimFault::Silent:
                case GdbSimFault::Disconnect:
                    return std::nullopt;
            }
        }
    }
    return serve(payload);
}

GdbSimSession::Reply GdbSimSession::serve(const std::string& payload) {
    const GdbSimOptions& options = mServer.options();
    // Tests run in this order, and prefix tests catch any payload starting with "s" (step,
    // answered S05), "c" (continue) or "R" (reset). Anything unmatched gets an empty reply, the
    // protocol's "not supported".
    if (startsWith(payload, "qSupported")) {
        return supportedFeatures();
    }
    if (startsWith(payload, "qCRC:")) {
        return options.crc ? computeCrc(payload.substr(5)) : std::string();
    }
    if (payload == "QStartNoAckMode") {
        return std::string(options.noAckMode ? "OK" : "");
    }
    if (payload == "?" || startsWith(payload, "s")) {
        return std::string("S05");
    }
    if (startsWith(payload, "R")) {
        // With resetReplies off, a reset is only acknowledged.
        return options.resetReplies ? Reply(std::string()) : std::nullopt;
    }
    if (startsWith(payload, "c")) {
        // No immediate reply; the stop reply comes later from scheduleStopReply.
        scheduleStopReply();
        return std::nullopt;
    }
    if (payload == "D") {
        return std::string("OK");
    }
    if (payload == "k") {
        // "k" closes the connection without a reply.
        close();
        return std::nullopt;
    }
    if (payload == "g") {
        return readAllRegisters();
    }
    if (startsWith(payload, "qXfer:")) {
        return options.qXfer ? qXfer(payload) : std::string();
    }
    if (startsWith(payload, "qRcmd,")) {
        return remoteCommand(payload.substr(6));
    }
    if (startsWith(payload, "vFlash")) {
        if (!options.flashCommands) {
            return std::string();
        }
        if (startsWith(payload, "vFlashErase:")) {
            return flashErase(payload.substr(12));
        }
        if (startsWith(payload, "vFlashWrite:")) {
            return flashWrite(payload.substr(12));
        }
        // vFlash commands other than vFlashDone get an empty reply.
        return std::string(payload == "vFlashDone" ? "OK" : "");
    }
    switch (payload.empty() ? '\0' : payload[0]) {
        case 'm':
            return readMemory(payload.substr(1));
        case 'M':
            return writeMemory(payload.substr(1), false);
        case 'X':
            return options.xWrites ? writeMemory(payload.substr(1), true) : std::string();
        case 'p':
            return readRegister(payload.substr(1));
        case 'P':
            return writeRegister(payload.substr(1));
        default:
            return std::string();
    }
}

// PacketSize is written in hex, e.g. 4096 gives "PacketSize=1000"; the memory map is advertised
// only together with qXfer, and features are joined with ";".
std::string GdbSimSession::supportedFeatures() const {
    const GdbSimOptions& options = mServer.options();
    std::vector<std::string> features;
    if (options.packetSize != 0) {
        features.push_back(boost::str(boost::format("PacketSize=%x") % options.packetSize));
    }
    if (options.qXfer) {
        features.push_back("qXfer:features:read+");
        if (options.memoryMap) {
            features.push_back("qXfer:memory-map:read+");
        }
    }
    if (options.noAckMode) {
        features.push_back("QStartNoAckMode+");
    }
    std::string text;
    for (const std::string& feature : features) {
        text += (text.empty() ? "" : ";") + feature;
    }
    return text;
}

// "C" and the CRC-32 that GDB uses: polynomial 0x04c11db7, not reflected,
// starting from all ones, no final xor.
GdbSimSession::Reply GdbSimSession::computeCrc(const std::string& args) {
    std::vector<std::uint8_t> bytes;
    if (!readRange(args, bytes)) {
        return std::string("E01");
    }
    boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return boost::str(boost::format("C%08x") % crc.checksum());
}

GdbSimSession::Reply GdbSimSession::qXfer(const std::string& payload) {
    // qXfer:<object>:read:<annex>:<offset>,<length>
    std::size_t objectEnd = payload.find(':', 6);
    std::size_t annexEnd = payload.rfind(':');
    std::size_t comma = payload.rfind(',');
    // For "qXfer:memory-map:read::0,10", objectEnd is the ":" after "memory-map". The annex
    // between ":read:" and the last ":" is empty, and offset 0 and length 0x10 are hex. Any other
    // shape gives E00.
    if (objectEnd == std::string::npos || payload.compare(objectEnd, 6, ":read:") != 0 ||
        annexEnd < objectEnd + 5 || comma == std::string::npos || comma < annexEnd) {
        return std::string("E00");
    }
    std::string object = payload.substr(6, objectEnd - 6);
    std::string annex = payload.substr(objectEnd + 6, annexEnd - objectEnd - 6);
    std::uint32_t offset, length;
    if (!parseNumber(payload.substr(annexEnd + 1, comma - annexEnd - 1), offset) ||
        !parseNumber(payload.substr(comma + 1), length)) {
        return std::string("E00");
    }
    const GdbSimOptions& options = mServer.options();
    // Large documents are served by reference: a copy per request would make
    // the server, not the client, the slow side of a measurement.
    std::string generated;
    const std::string* document = &generated;
    // generated holds the default description or the generated map only when no document is
    // configured; otherwise document points at the option's own text.
    if (object == "features" && annex == "target.xml") {
        generated = options.targetXml.empty() ? kDefaultTargetXml : "";
        document = options.targetXml.empty() ? &generated : &options.targetXml;
    } else if (object == "memory-map" && annex.empty()) {
        if (!options.memoryMap) {
            return std::string();
        }
        generated = options.memoryMapXml.empty() ? mServer.target().memoryMapXml() : "";
        document = options.memoryMapXml.empty() ? &generated : &options.memoryMapXml;
    } else {
        return std::string("E00");
    }
    // An offset equal to the size is allowed and yields "l" alone.
    if (offset > document->size()) {
        return std::string("E00");
    }
    std::string part = document->substr(offset, length);
    // "m" means more remains and "l" marks the last part, e.g. a 100-byte document read at 0x60
    // with length 0x10 gives "l" and the last 4 bytes.
    return (offset + part.size() < document->size() ? "m" : "l") + part;
}

// "<address>,<length>" of mapped memory.
bool GdbSimSession::readRange(const std::string& args, std::vector<std::uint8_t>& bytes) {
    std::size_t comma = args.find(',');
    std::uint32_t address, length;
    // Both numbers are hex; the target decides whether the range is mapped, and its read fills
    // bytes.
    return comma != std::string::npos && parseNumber(args.substr(0, comma), address) &&
           parseNumber(args.substr(comma + 1), length) && mServer.target().read(address, length, bytes);
}

GdbSimSession::Reply GdbSimSession::readMemory(const std::string& args) {
    std::vector<std::uint8_t> bytes;
    if (!readRange(args, bytes)) {
        return std::string("E01");
    }
    return toHex(std::string(bytes.begin(), bytes.end()));
}

// M carries hex data, while X carries binary data that decode has already unescaped. Either way
// the data must be exactly length bytes, so "M20000000,2:abc" fails on its odd digit count and
// "M20000000,2:abcd" writes 0xab 0xcd.
GdbSimSession::Reply GdbSimSession::writeMemory(const std::string& args, bool binary) {
    std::size_t comma = args.find(',');
    std::size_t colon = args.find(':');
    std::uint32_t address, length;
    if (comma == std::string::npos || colon == std::string::npos || colon < comma ||
        !parseNumber(args.substr(0, comma), address) ||
        !parseNumber(args.substr(comma + 1, colon - comma - 1), length)) {
        return std::string("E01");
    }
    std::string data = args.substr(colon + 1);
    // hex is a copy because fromHex writes its result into data.
    std::string hex = data;
    if (!binary && !fromHex(hex, data)) {
        return std::string("E01");
    }
    if (data.size() != length || !mServer.target().write(address, toBytes(data))) {
        return std::string("E01");
    }
    return std::string("OK");
}

GdbSimSession::Reply GdbSimSession::flashErase(const std::string& args) {
    std::size_t comma = args.find(',');
    std::uint32_t address, length;
    if (comma == std::string::npos || !parseNumber(args.substr(0, comma), address) ||
        !parseNumber(args.substr(comma + 1), length) || !mServer.target().flashErase(address, length)) {
        return std::string("E01");
    }
    return std::string("OK");
}

// Everything after the first ":" is binary data, already unescaped, with no length field; the
// target decides whether the address accepts programming.
GdbSimSession::Reply GdbSimSession::flashWrite(const std::string& args) {
    std::size_t colon = args.find(':');
    std::uint32_t address;
    if (colon == std::string::npos || !parseNumber(args.substr(0, colon), address) ||
        !mServer.target().flashProgram(address, toBytes(args.substr(colon + 1)))) {
        return std::string("E01");
    }
    return std::string("OK");
}

// The register number is hex, e.g. "p0d" reads register 13; the reply is the target's bytes in
// hex.
GdbSimSession::Reply GdbSimSession::readRegister(const std::string& args) {
    std::uint32_t reg;
    std::vector<std::uint8_t> value;
    if (!parseNumber(args, reg) || !mServer.target().readRegister(reg, value)) {
        return std::string("E01");
    }
    return toHex(std::string(value.begin(), value.end()));
}

// Takes the form "P<hex number>=<hex bytes>"; the target may refuse the number or the value.
GdbSimSession::Reply GdbSimSession::writeRegister(const std::string& args) {
    std::size_t equals = args.find('=');
    std::uint32_t reg;
    std::string value;
    if (equals == std::string::npos || !parseNumber(args.substr(0, equals), reg) ||
        !fromHex(args.substr(equals + 1), value) || !mServer.target().writeRegister(reg, toBytes(value))) {
        return std::string("E01");
    }
    return std::string("OK");
}

GdbSimSession::Reply GdbSimSession::readAllRegisters() {
    std::string all;
    std::vector<std::uint8_t> value;
    // Reads registers 0, 1, 2 and on until the first one the target refuses, concatenating their
    // hex.
    for (unsigned reg = 0; mServer.target().readRegister(reg, value); ++reg) {
        all += toHex(std::string(value.begin(), value.end()));
    }
    return all;
}

// The decoded command is echoed as console output with a newline before the OK, e.g. "7265736574"
// sends "O72657365740a". The echo uses sendFrame, so no consoleOutput frame comes before it.
GdbSimSession::Reply GdbSimSession::remoteCommand(const std::string& args) {
    std::string command;
    if (!fromHex(args, command)) {
        return std::string("E01");
    }
    sendFrame("O" + toHex(command + "\n"));
    return std::string("OK");
}

// Extra reply delay in microseconds. vFlashWrite counts the bytes after the address's colon, qCRC
// uses its length, and vFlashErase the blocks it touches; any other payload gives 0.
unsigned GdbSimSession::flashTimeUs(const std::string& payload) const {
    const GdbSimOptions& options = mServer.options();
    if (startsWith(payload, "vFlashWrite:")) {
        const std::size_t colon = payload.find(':', 12);
        const std::size_t bytes = colon == std::string::npos ? 0 : payload.size() - colon - 1;
        return static_cast<unsigned>(bytes * options.flashProgramNsPerByte / 1000);
    }
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    const std::size_t comma = payload.find(',');
    if (startsWith(payload, "qCRC:") && comma != std::string::npos &&
        parseNumber(payload.substr(comma + 1), length)) {
        // The 64-bit product keeps a large length times the rate from wrapping before the
        // division.
        return static_cast<unsigned>(std::uint64_t{length} * options.crcNsPerByte / 1000);
    }
    if (!startsWith(payload, "vFlashErase:") || comma == std::string::npos ||
        !parseNumber(payload.substr(12, comma - 12), address) ||
        !parseNumber(payload.substr(comma + 1), length)) {
        return 0;
    }
    for (const GdbSimRegion& region : options.regions) {
        // The unsigned subtraction wraps for addresses below the start, so this one test bounds
        // both ends; the first flash region holding the address is used.
        if (region.kind == GdbSimRegion::Flash && address - region.start < region.length) {
            // A block size of 0 treats the whole region as one block.
            const std::uint32_t block = region.blockSize ? region.blockSize : region.length;
            // Counts blocks from the address's offset within its block, rounded up: block 0x400,
            // offset 0x3f0 and length 0x20 give (0x3f0 + 0x20 + 0x3ff) / 0x400 = 2.
            const std::uint64_t blocks =
                (std::uint64_t(address - region.start) % block + length + block - 1) / block;
            return static_cast<unsigned>(blocks * options.flashEraseMsPerBlock * 1000);
        }
    }
    return 0;
}

void GdbSimSession::scheduleStopReply() {
    // A negative delay means no stop reply. Setting a new expiry cancels a pending wait, so two
    // continues before it fires produce one S05.
    int delay = mServer.options().stopReplyDelayMs;
    if (delay < 0) {
        return;
    }
    auto self = shared_from_this();
    mStopTimer.expires_after(std::chrono::milliseconds(delay));
    mStopTimer.async_wait([this, self](const boost::system::error_code& error) {
        if (!error && !mClosed) {
            sendReply("S05");
        }
    });
}

// Sends the bytes at once, then every 20 ms; closing cancels the timer and ends the loop.
void GdbSimSession::repeat(const std::string& bytes) {
    send(bytes);
    auto self = shared_from_this();
    mRepeatTimer.expires_after(std::chrono::milliseconds(20));
    mRepeatTimer.async_wait([this, self, bytes](const boost::system::error_code& error) {
        if (!error && !mClosed) {
            repeat(bytes);
        }
    });
}

// Every reply sent here, stop replies included, is preceded by a consoleOutput frame when one is
// set, e.g. "Hi\n" as "O48690a"; both frames take reply numbers.
void GdbSimSession::sendReply(const std::string& payload) {
    const std::string& console = mServer.options().consoleOutput;
    if (!console.empty()) {
        sendFrame("O" + toHex(console));
    }
    sendFrame(payload);
}

// Escaping comes first, then run-length encoding, and the checksum covers the body as sent.
std::string GdbSimSession::frame(const std::string& payload) const {
    std::string body = escape(payload);
    if (mServer.options().runLengthReplies) {
        body = runLengthEncode(body);
    }
    char trailer[4];
    std::snprintf(trailer, sizeof trailer, "#%02x", checksum(body));
    return "$" + body + trailer;
}

// The same frame with the checksum one off.
std::string GdbSimSession::damaged(const std::string& frame) {
    std::string copy = frame;
    unsigned wrong = (checksum(copy.substr(1, copy.size() - 4)) + 1) & 0xFF;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", wrong);
    copy.replace(copy.size() - 2, 2, digits);
    return copy;
}

// mLastFrame keeps the correct frame even when a damaged copy goes out, so a "-" brings the
// correct one. Reply numbers span all sessions and start at 1, so a badChecksumReply of 0 never
// matches.
void GdbSimSession::sendFrame(const std::string& payload) {
    mLastFrame = frame(payload);
    if (mServer.nextReplyNumber() == mServer.options().badChecksumReply) {
        send(damaged(mLastFrame));
        return;
    }
    send(mLastFrame);
}

// A write starts only when the queue was empty, so one async_write is in flight at a time and
// frames never interleave; bytes sent after close are dropped.
void GdbSimSession::send(std::string bytes) {
    if (mClosed) {
        return;
    }
    mOutbox.push_back(std::move(bytes));
    if (mOutbox.size() == 1) {
        writeNext();
    }
}

// The front buffer is popped only after its write completes, since the write reads from it until
// then; a failed write closes the session.
void GdbSimSession::writeNext() {
    auto self = shared_from_this();
    boost::asio::async_write(mSocket, boost::asio::buffer(mOutbox.front()),
                             [this, self](const boost::system::error_code& error, std::size_t) {
                                 if (error) {
                                     close();
                                     return;
                                 }
                                 mOutbox.pop_front();
                                 if (!mOutbox.empty()) {
                                     writeNext();
                                 }
                             });
}
