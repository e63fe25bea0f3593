/*
 * Carries packet requests and indications over a serial bridge using GDB remote protocol framing
 * and acknowledgements. Requests and indication reads are posted to the bridge's io_context and
 * run there as a chain of asynchronous reads and writes. Each handler holds a shared pointer to
 * the adapter, so the adapter stays alive while operations are pending. mState records which phase
 * the single transfer in progress has reached, and a second transfer is refused with try_again
 * until it returns to Idle. Received bytes collect in mInput, which both the acknowledgement wait
 * and packet reception consume. The first error is kept in mFailure and refuses every later
 * transfer. No-ack mode, switched through a JSON ChangeParameterRequest, skips "+"/"-" exchanges
 * and checksum checks.
 */
#include "vuk/gdb/protocol/GdbsPacketAdapter.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>
#include <cerrno>

#include "GdbPacketCodec.h"
#include "vuk/common/Logging.h"

namespace {

// Builds a Confirmation unit that carries only a result, used as the reply to every written
// request.
PacketDataUnitPtr confirmation(PacketDataUnitResult result) {
    return PacketDataUnit::getSharedInstance(PacketDataUnitType::Confirmation, result, 0, 0);
}

// operation_aborted is what a canceled read or write reports; in that case requestFailed hands the
// caller no unit.
bool isCancel(const boost::system::error_code& error) {
    return error == boost::asio::error::operation_aborted;
}

// The bridge's largest counted read.
const int kMaxRead = 65535;
// Bytes already announced by the transport are read within this time.
const boost::chrono::milliseconds kStaleReadTime(1000);

}  // namespace

GdbsPacketAdapter::GdbsPacketAdapter(boost::shared_ptr<SerialAsyncIoObject> bridge)
    : mIoContext(bridge->getIoContext()), mBridge(std::move(bridge)) {}

// Binding this shared pointer into posted work and completion handlers keeps the adapter alive
// until each of them has run.
GdbsPacketAdapter::Self GdbsPacketAdapter::self() {
    return boost::static_pointer_cast<GdbsPacketAdapter>(shared_from_this());
}

// The bridge guards its adapter pointer, so this is safe from any thread
// while the I/O thread starts the next read.
void GdbsPacketAdapter::cancel() { mBridge->cancel(); }

bool GdbsPacketAdapter::isCanceled() { return mBridge->isCanceled(); }

// putRequest and getIndication run on the I/O thread, so mState, mInput and mFailure are touched
// only there.
void GdbsPacketAdapter::asyncPutRequest(const PacketDataUnitPtr& request, Handler handler) {
    boost::asio::post(mIoContext, boost::bind(&GdbsPacketAdapter::putRequest, self(), request, handler));
}

void GdbsPacketAdapter::asyncGetIndication(unsigned timeoutMs, Handler handler) {
    boost::asio::post(mIoContext, boost::bind(&GdbsPacketAdapter::getIndication, self(), timeoutMs, handler));
}

// This adapter keeps no error counters; both outputs are set to zero.
void GdbsPacketAdapter::getErrorCounters(int* first, int* second) {
    *first = 0;
    *second = 0;
}

boost::asio::io_context& GdbsPacketAdapter::getIoContext() { return mIoContext; }

int GdbsPacketAdapter::getMaxPacketSize() { return 2048; }

std::string GdbsPacketAdapter::getAdapterName() {
    boost::shared_ptr<SerialAdapter> adapter = mBridge->getAdapter();
    return adapter ? adapter->getName() : std::string("Destroyed adapter.");
}

bool GdbsPacketAdapter::isFullDuplex() { return false; }

void GdbsPacketAdapter::setLogHandler(LogHandler, int) {}

// The single 0x03 byte is written at once, outside the state machine and without a deadline; a
// failure is only logged and does not touch mFailure.
void GdbsPacketAdapter::asyncInterrupt() {
    Self me = self();
    boost::asio::post(mIoContext, [me]() {
        me->mBridge->asyncWrite(std::vector<char>{'\x03'}, SerialAsyncIoObject::noDeadline(),
                                [](const boost::system::error_code& error) {
                                    if (error) {
                                        Logging() << "Interrupt not sent: " << error.message();
                                    }
                                });
    });
}

void GdbsPacketAdapter::setConsoleHandler(ConsoleHandler handler) { mConsoleHandler = std::move(handler); }

// Posting keeps the handler from running inside the caller's own call.
void GdbsPacketAdapter::post(const Handler& handler, const boost::system::error_code& error,
                             PacketDataUnitPtr unit) {
    boost::asio::post(mIoContext, boost::bind(handler, error, unit));
}

// A stored failure takes precedence over a busy state. A true result means the handler has already
// been scheduled and the caller must stop.
bool GdbsPacketAdapter::refuseTransfer(const Handler& handler, const PacketDataUnitPtr& unit) {
    if (mFailure) {
        post(handler, mFailure, unit);
        return true;
    }
    if (mState != State::Idle) {
        post(handler, boost::asio::error::try_again, unit);
        return true;
    }
    return false;
}

// Only the first error is kept, so later errors caused by it do not hide the original cause.
void GdbsPacketAdapter::fail(const boost::system::error_code& error) {
    if (!mFailure) {
        mFailure = error;
    }
}

// The handler is called directly, because this is only reached from code already running on the
// I/O thread.
void GdbsPacketAdapter::requestFailed(const Handler& handler, const boost::system::error_code& error) {
    fail(error);
    handler(error, isCancel(error) ? PacketDataUnitPtr() : confirmation(PacketDataUnitResult::Error));
}

// Asks for as many bytes as the transport reports waiting, clamped to 1..kMaxRead: zero waiting
// asks for 1, so the read waits for the next byte, and 100000 asks for 65535. Data is appended to
// mInput before then runs, even when error is set.
void GdbsPacketAdapter::fill(Deadline deadline, FillHandler then) {
    boost::shared_ptr<SerialAdapter> adapter = mBridge->getAdapter();
    const int waiting = adapter ? adapter->numReceivedCharsAvailable() : 0;
    const std::size_t count = static_cast<std::size_t>(std::min(std::max(waiting, 1), kMaxRead));
    Self me = self();
    mBridge->asyncRead(count, deadline,
                       [me, then](const boost::system::error_code& error, const std::vector<char>& data) {
                           me->mInput.insert(me->mInput.end(), data.begin(), data.end());
                           then(error);
                       });
}

// Complete packets that arrived before the request's acknowledgement or reply
// cannot be its reply: a late or repeated answer to an earlier request. In
// acknowledgement mode they are acknowledged all the same, so that a server
// waiting for the "+" does not send them again: dropped counts the "+" owed.
// Returns false while a packet at the front of mInput is still incomplete.
bool GdbsPacketAdapter::dropStalePackets(std::size_t& dropped) {
    const bool awaitingAck = mState == State::AwaitingAck;
    bool complete = true;
    for (;;) {
        auto start = std::find(mInput.begin(), mInput.end(), '$');
        // While awaiting an acknowledgement, a non-"$" byte at the front may be the "+" or "-"
        // itself, so scanning stops there and leaves it for acknowledgement.
        if (awaitingAck && start != mInput.begin()) {
            break;
        }
        auto hash = std::find(start, mInput.end(), '#');
        // Fewer than three characters from "#" means the checksum digits have not all arrived. If
        // no "$" was found at all, nothing is pending and the result is complete.
        if (mInput.end() - hash < 3) {
            complete = start == mInput.end();
            if (!awaitingAck) {
                mInput.erase(mInput.begin(), start);
            }
            break;
        }
        const std::string payload(start + 1, hash);
        Logging() << "Dropped a stale packet: " << std::string(start, hash + 3);
        // Any noise before the "$" is erased together with the dropped packet.
        mInput.erase(mInput.begin(), hash + 3);
        // Console output may come unasked; anything else answers no request.
        if (payload == "OK" || payload.empty() || payload[0] != 'O') {
            ++mStrayPackets;
        }
        ++dropped;
    }
    if (mNoAck) {
        dropped = 0;
    }
    return complete;
}

// Parameter changes are answered even while a transfer is in progress or after a failure, because
// they put nothing on the line.
void GdbsPacketAdapter::putRequest(PacketDataUnitPtr request, Handler handler) {
    if (request->getType() == PacketDataUnitType::ChangeParameterRequest) {
        changeParameter(request, handler);
        return;
    }
    if (refuseTransfer(handler, confirmation(PacketDataUnitResult::Error))) {
        return;
    }
    // The state is set before any read starts, so a getIndication arriving meanwhile is refused
    // with try_again.
    mState = State::WritingRequest;
    boost::shared_ptr<SerialAdapter> adapter = mBridge->getAdapter();
    // When bytes are already waiting, they are read first (for up to kStaleReadTime) so that
    // writeRequest can drop stale packets before the request goes out.
    if (!adapter || adapter->numReceivedCharsAvailable() == 0) {
        writeRequest(request, handler);
        return;
    }
    Self me = self();
    fill(SerialAsyncWrapper::Clock::now() + kStaleReadTime,
         [me, request, handler](const boost::system::error_code& error) {
             if (error) {
                 me->requestFailed(handler, error);
                 return;
             }
             me->writeRequest(request, handler);
         });
}

void GdbsPacketAdapter::writeRequest(const PacketDataUnitPtr& request, const Handler& handler) {
    std::size_t owed = 0;
    dropStalePackets(owed);
    std::vector<char> packet = GdbPacketCodec::frame(request->getData(), mSendPlusFirst);
    // The "+" owed for dropped packets goes in front of the packet, so with two owed and
    // mSendPlusFirst set the line carries "+++$…".
    packet.insert(packet.begin(), owed, '+');
    mSendPlusFirst = false;
    // The acknowledgement deadline starts before the write, so time spent writing counts against
    // kAckTimeoutMs.
    const Deadline ackDeadline =
        SerialAsyncWrapper::Clock::now() + boost::chrono::milliseconds(kAckTimeoutMs);
    Self me = self();
    mBridge->asyncWrite(packet, SerialAsyncIoObject::noDeadline(),
                        [me, handler, ackDeadline](const boost::system::error_code& error) {
                            me->sendEnd(error, handler, ackDeadline);
                        });
}

void GdbsPacketAdapter::changeParameter(const PacketDataUnitPtr& request, const Handler& handler) {
    rapidjson::Document json;
    std::string text = request->getDataAsString();
    json.Parse(text.c_str(), text.size());
    // Only an object such as {"param":"noackmode","enabled":true} is handled. Anything else still
    // gets a success error code, but with an Error result.
    bool handled = !json.HasParseError() && json.IsObject() && json.HasMember("param") &&
                   json["param"].IsString() && std::string(json["param"].GetString()) == "noackmode" &&
                   json.HasMember("enabled") && json["enabled"].IsBool();
    if (handled) {
        mNoAck = json["enabled"].GetBool();
    }
    post(handler, boost::system::error_code(),
         PacketDataUnit::getSharedInstance(PacketDataUnitType::ChangeParameterConfirmation,
                                           handled ? PacketDataUnitResult::Ok : PacketDataUnitResult::Error,
                                           0, 0));
}

void GdbsPacketAdapter::sendEnd(const boost::system::error_code& error, const Handler& handler,
                                Deadline ackDeadline) {
    if (error) {
        requestFailed(handler, error);
        return;
    }
    // In no-ack mode the request is finished once it is written.
    if (mNoAck) {
        mState = State::Idle;
        handler(error, confirmation(PacketDataUnitResult::Ok));
        return;
    }
    mState = State::AwaitingAck;
    acknowledgement(handler, ackDeadline);
}

void GdbsPacketAdapter::acknowledgement(const Handler& handler, Deadline ackDeadline) {
    std::size_t owed = 0;
    const bool complete = dropStalePackets(owed);
    // The "+" for each dropped packet is written without waiting for its completion, and write
    // errors are ignored.
    if (owed > 0) {
        // Nothing else is being written while the acknowledgement is awaited.
        Self me = self();
        mBridge->asyncWrite(std::vector<char>(owed, '+'), SerialAsyncIoObject::noDeadline(),
                            [me](const boost::system::error_code&) {});
    }
    // An unfinished packet longer than the largest payload plus "#" and two digits is treated as
    // too large.
    if (!complete && mInput.size() > kMaxReceivedPayload + 3) {
        requestFailed(handler, boost::asio::error::message_size);
        return;
    }
    // Reads more while mInput is empty or ends in an unfinished packet, then comes back here
    // against the same deadline.
    if (!complete || mInput.empty()) {
        Self me = self();
        fill(ackDeadline, [me, handler, ackDeadline](const boost::system::error_code& error) {
            if (error) {
                // Without its acknowledgement the line is out of step for good.
                me->requestFailed(handler, error);
                return;
            }
            me->acknowledgement(handler, ackDeadline);
        });
        return;
    }
    // Stale packets have been removed, so the front byte is the reply to the request. Any byte
    // other than "+" yields try_again with an Error confirmation, so the caller can send again.
    const char ack = mInput.front();
    mInput.erase(mInput.begin());
    mState = State::Idle;
    if (ack == '+') {
        handler(boost::system::error_code(), confirmation(PacketDataUnitResult::Ok));
    } else {
        handler(boost::asio::error::try_again, confirmation(PacketDataUnitResult::Error));
    }
}

void GdbsPacketAdapter::getIndication(unsigned timeoutMs, Handler handler) {
    if (refuseTransfer(handler, PacketDataUnitPtr())) {
        return;
    }
    // The Reception carries the unit, deadline, handler and retransmission count through each
    // asynchronous step of one indication.
    ReceptionPtr reception(new Reception);
    reception->unit = PacketDataUnit::getSharedInstance(PacketDataUnitType::Indication, 0, 0);
    // A timeout of 0 means wait without a deadline.
    reception->deadline = timeoutMs == 0
                              ? SerialAsyncIoObject::noDeadline()
                              : SerialAsyncWrapper::Clock::now() + boost::chrono::milliseconds(timeoutMs);
    reception->handler = std::move(handler);
    mState = State::AwaitingStart;
    receive(reception);
}

// Takes the next packet from mInput, reading more while it is incomplete.
// Everything before "$" (stray acknowledgements, noise) is dropped.
void GdbsPacketAdapter::receive(const ReceptionPtr& reception) {
    auto start = std::find(mInput.begin(), mInput.end(), '$');
    // Drops everything before the first "$", or the whole buffer if there is none.
    mInput.erase(mInput.begin(), start);
    if (!mInput.empty()) {
        auto hash = std::find(mInput.begin(), mInput.end(), '#');
        if (mInput.end() - hash >= 3) {
            packetComplete(reception, static_cast<std::size_t>(hash - mInput.begin()));
            return;
        }
        mState = hash == mInput.end() ? State::ReadingPayload : State::ReadingChecksum;
        // A packet is too large once "$" plus kMaxReceivedPayload characters have arrived without
        // a "#".
        if (hash == mInput.end() && mInput.size() > kMaxReceivedPayload + 1) {
            receiveFailed(reception, boost::asio::error::message_size);
            return;
        }
    }
    Self me = self();
    fill(reception->deadline, [me, reception](const boost::system::error_code& error) {
        if (error) {
            me->receiveFailed(reception, error);
            return;
        }
        me->receive(reception);
    });
}

void GdbsPacketAdapter::receiveFailed(const ReceptionPtr& reception, const boost::system::error_code& error) {
    // A deadline that passes before any packet began leaves the line in step:
    // a caller may go on after a reply that did not come in time.
    if (error == boost::asio::error::timed_out && mInput.empty()) {
        mState = State::Idle;
    } else {
        fail(error);
    }
    reception->handler(error, PacketDataUnitPtr());
}

void GdbsPacketAdapter::packetComplete(const ReceptionPtr& reception, std::size_t hash) {
    // Takes the raw payload between "$" and "#" and the two digits after "#"; the checksum is
    // compared against this escaped form, as sent.
    std::vector<char> payload(mInput.begin() + 1, mInput.begin() + hash);
    std::vector<char> digits(mInput.begin() + hash + 1, mInput.begin() + hash + 3);
    mInput.erase(mInput.begin(), mInput.begin() + hash + 3);
    std::vector<std::uint8_t> decoded;
    GdbPacketCodec::Decoded outcome = GdbPacketCodec::decode(payload, decoded, kMaxReceivedPayload);
    if (outcome == GdbPacketCodec::Decoded::TooLarge) {
        receiveFailed(reception, boost::asio::error::message_size);
        return;
    }
    bool wellFormed = outcome == GdbPacketCodec::Decoded::Ok;
    // In no-ack mode the checksum is not checked and no "+" is written, but an undecodable payload
    // still fails.
    if (mNoAck) {
        if (!wellFormed) {
            receiveFailed(reception, boost::system::error_code(EBADMSG, boost::system::system_category()));
            return;
        }
        reception->unit->setData(std::move(decoded));
        ackEnd(boost::system::error_code(), reception);
        return;
    }
    if (wellFormed && GdbPacketCodec::parseChecksum(digits) == GdbPacketCodec::checksum(payload)) {
        reception->unit->setData(std::move(decoded));
        acknowledge(reception, '+');
        return;
    }
    // Damaged or malformed: ask for it again, a few times, and wait for the retransmission.
    if (++reception->retransmissions > kMaxRetransmissions) {
        receiveFailed(reception, boost::system::error_code(EBADMSG, boost::system::system_category()));
        return;
    }
    acknowledge(reception, '-');
}

void GdbsPacketAdapter::acknowledge(const ReceptionPtr& reception, char ack) {
    // Writing the "+" or "-" is bounded by the reception's deadline. After a "-", reception starts
    // over and waits for the resent packet.
    mState = ack == '+' ? State::WritingAck : State::WritingNack;
    Self me = self();
    mBridge->asyncWrite(std::vector<char>{ack}, reception->deadline,
                        [me, reception, ack](const boost::system::error_code& error) {
                            if (error || ack == '+') {
                                me->ackEnd(error, reception);
                                return;
                            }
                            me->mState = State::AwaitingStart;
                            me->receive(reception);
                        });
}

void GdbsPacketAdapter::ackEnd(const boost::system::error_code& error, const ReceptionPtr& reception) {
    // The packet came whole and checked: it stands even when its "+" cannot
    // go out, as when a server exits right after its last stop reply. Only
    // what would follow on this line fails.
    if (error) {
        fail(error);
    }
    std::string payload = reception->unit->getDataAsString();
    // Console output is "O" followed by hex text; for example, "O48690a" reaches the console
    // handler as "Hi\n". The same reception then keeps waiting for the real reply under its
    // original deadline.
    if (payload != "OK" && !payload.empty() && payload[0] == 'O') {
        if (mConsoleHandler) {
            mConsoleHandler(GdbPacketCodec::visibleText(GdbPacketCodec::hexToText(payload.substr(1))));
        }
        mState = State::AwaitingStart;
        receive(reception);
        return;
    }
    mState = State::Idle;
    reception->handler(boost::system::error_code(), reception->unit);
}
