#include "vuk/gdb/protocol/GdbsPacketAdapter.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <cerrno>

#include "GdbPacketCodec.h"

namespace {

PacketDataUnitPtr confirmation(PacketDataUnitResult result) {
    return PacketDataUnit::getSharedInstance(PacketDataUnitType::Confirmation, result, 0, 0);
}

bool isCancel(const boost::system::error_code& error) {
    return error == boost::asio::error::operation_aborted;
}

// Until "#" has been seen, "#xx" is still to come: counted reads of this size
// never run past the end of the packet.
const std::size_t kMinTrailer = 3;

}  // namespace

GdbsPacketAdapter::GdbsPacketAdapter(boost::shared_ptr<SerialAsyncIoObject> bridge)
    : mIoContext(bridge->getIoContext()), mBridge(std::move(bridge)) {}

GdbsPacketAdapter::Self GdbsPacketAdapter::self() {
    return boost::static_pointer_cast<GdbsPacketAdapter>(shared_from_this());
}

// The bridge guards its adapter pointer, so this is safe from any thread
// while the I/O thread starts the next read.
void GdbsPacketAdapter::cancel() { mBridge->cancel(); }

bool GdbsPacketAdapter::isCanceled() { return mBridge->isCanceled(); }

void GdbsPacketAdapter::asyncPutRequest(const PacketDataUnitPtr& request, Handler handler) {
    boost::asio::post(mIoContext, boost::bind(&GdbsPacketAdapter::putRequest, self(), request, handler));
}

void GdbsPacketAdapter::asyncGetIndication(unsigned timeoutMs, Handler handler) {
    boost::asio::post(mIoContext, boost::bind(&GdbsPacketAdapter::getIndication, self(), timeoutMs, handler));
}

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

void GdbsPacketAdapter::setConsoleHandler(ConsoleHandler handler) { mConsoleHandler = std::move(handler); }

void GdbsPacketAdapter::post(const Handler& handler, const boost::system::error_code& error,
                             PacketDataUnitPtr unit) {
    boost::asio::post(mIoContext, boost::bind(handler, error, unit));
}

void GdbsPacketAdapter::putRequest(PacketDataUnitPtr request, Handler handler) {
    if (request->getType() == PacketDataUnitType::ChangeParameterRequest) {
        changeParameter(request, handler);
        return;
    }
    if (mState != State::Idle) {
        post(handler, boost::asio::error::try_again, confirmation(PacketDataUnitResult::Error));
        return;
    }
    std::vector<char> packet = GdbPacketCodec::frame(request->getData(), mSendPlusFirst);
    mSendPlusFirst = false;
    mState = State::WritingRequest;
    Self me = self();
    mBridge->asyncWrite(
        packet, SerialAsyncIoObject::noDeadline(),
        [me, handler](const boost::system::error_code& error) { me->sendEnd(error, handler); });
}

void GdbsPacketAdapter::changeParameter(const PacketDataUnitPtr& request, const Handler& handler) {
    rapidjson::Document json;
    std::string text = request->getDataAsString();
    json.Parse(text.c_str(), text.size());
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

void GdbsPacketAdapter::sendEnd(const boost::system::error_code& error, const Handler& handler) {
    if (error) {
        handler(error, isCancel(error) ? PacketDataUnitPtr() : confirmation(PacketDataUnitResult::Error));
        return;
    }
    if (mNoAck) {
        mState = State::Idle;
        handler(error, confirmation(PacketDataUnitResult::Ok));
        return;
    }
    mState = State::AwaitingAck;
    Self me = self();
    mBridge->asyncRead(1, SerialAsyncIoObject::noDeadline(),
                       [me, handler](const boost::system::error_code& error, const std::vector<char>& data) {
                           me->acknowledgement(error, data, handler);
                       });
}

void GdbsPacketAdapter::acknowledgement(const boost::system::error_code& error, const std::vector<char>& data,
                                        const Handler& handler) {
    if (error) {
        // The transport reports a lost connection only once: going idle here
        // would let the next wait block for ever on a dead line, so the adapter
        // stays busy and refuses further transfers.
        handler(error, isCancel(error) ? PacketDataUnitPtr() : confirmation(PacketDataUnitResult::Error));
        return;
    }
    mState = State::Idle;
    if (data.size() == 1 && data[0] == '+') {
        handler(error, confirmation(PacketDataUnitResult::Ok));
    } else {
        handler(boost::asio::error::try_again, confirmation(PacketDataUnitResult::Error));
    }
}

void GdbsPacketAdapter::getIndication(unsigned timeoutMs, Handler handler) {
    if (mState != State::Idle) {
        post(handler, boost::asio::error::try_again, PacketDataUnitPtr());
        return;
    }
    ReceptionPtr reception(new Reception);
    reception->unit = PacketDataUnit::getSharedInstance(PacketDataUnitType::Indication, 0, 0);
    reception->deadline = timeoutMs == 0
                              ? SerialAsyncIoObject::noDeadline()
                              : SerialAsyncWrapper::Clock::now() + boost::chrono::milliseconds(timeoutMs);
    reception->handler = std::move(handler);
    mState = State::AwaitingStart;
    waitForStart(reception);
}

// Everything before "$" (stray acknowledgements, noise) is dropped, one byte
// at a time: a deadline passing here has consumed nothing of a packet.
void GdbsPacketAdapter::waitForStart(const ReceptionPtr& reception) {
    Self me = self();
    mBridge->asyncRead(
        1, reception->deadline,
        [me, reception](const boost::system::error_code& error, const std::vector<char>& data) {
            me->startReceived(reception, error, data);
        });
}

void GdbsPacketAdapter::startReceived(const ReceptionPtr& reception, const boost::system::error_code& error,
                                      const std::vector<char>& data) {
    if (error) {
        // No packet was begun, so the line is still in step: a caller may go
        // on after a reply that did not come in time.
        if (error == boost::asio::error::timed_out) {
            mState = State::Idle;
        }
        reception->handler(error, PacketDataUnitPtr());
        return;
    }
    if (data[0] != '$') {
        waitForStart(reception);
        return;
    }
    reception->raw.clear();
    mState = State::ReadingPayload;
    readPayload(reception);
}

void GdbsPacketAdapter::readPayload(const ReceptionPtr& reception) {
    Self me = self();
    mBridge->asyncRead(
        kMinTrailer, reception->deadline,
        [me, reception](const boost::system::error_code& error, const std::vector<char>& data) {
            if (error) {
                reception->handler(error, PacketDataUnitPtr());
                return;
            }
            reception->raw.insert(reception->raw.end(), data.begin(), data.end());
            me->payloadReceived(reception);
        });
}

void GdbsPacketAdapter::payloadReceived(const ReceptionPtr& reception) {
    std::vector<char>& raw = reception->raw;
    auto hash = std::find(raw.begin(), raw.end(), '#');
    if (hash == raw.end()) {
        if (raw.size() > kMaxReceivedPayload) {
            // The stream cannot be resynchronised: the adapter stays busy, like after a transport error.
            reception->handler(boost::asio::error::message_size, PacketDataUnitPtr());
            return;
        }
        readPayload(reception);
        return;
    }
    std::size_t missing = 2 - (raw.end() - hash - 1);
    mState = State::ReadingChecksum;
    if (missing == 0) {
        packetComplete(reception);
        return;
    }
    Self me = self();
    mBridge->asyncRead(
        missing, reception->deadline,
        [me, reception](const boost::system::error_code& error, const std::vector<char>& data) {
            if (error) {
                reception->handler(error, PacketDataUnitPtr());
                return;
            }
            reception->raw.insert(reception->raw.end(), data.begin(), data.end());
            me->packetComplete(reception);
        });
}

void GdbsPacketAdapter::packetComplete(const ReceptionPtr& reception) {
    std::vector<char> payload(reception->raw.begin(), reception->raw.end() - 3);
    std::vector<char> digits(reception->raw.end() - 2, reception->raw.end());
    reception->raw.clear();
    std::vector<std::uint8_t> decoded;
    bool wellFormed = GdbPacketCodec::decode(payload, decoded);
    if (mNoAck) {
        if (!wellFormed) {
            mState = State::Idle;
            reception->handler(boost::system::error_code(EBADMSG, boost::system::system_category()),
                               PacketDataUnitPtr());
            return;
        }
        reception->unit->setData(std::move(decoded));
        ackEnd(boost::system::error_code(), reception);
        return;
    }
    Self me = self();
    if (wellFormed && GdbPacketCodec::parseChecksum(digits) == GdbPacketCodec::checksum(payload)) {
        reception->unit->setData(std::move(decoded));
        mState = State::WritingAck;
        mBridge->asyncWrite(
            std::vector<char>{'+'}, reception->deadline,
            [me, reception](const boost::system::error_code& error) { me->ackEnd(error, reception); });
        return;
    }
    // Damaged or malformed: ask for it again and wait for the retransmission.
    mState = State::WritingNack;
    mBridge->asyncWrite(std::vector<char>{'-'}, reception->deadline,
                        [me, reception](const boost::system::error_code& error) {
                            if (error) {
                                me->ackEnd(error, reception);
                                return;
                            }
                            me->mState = State::AwaitingStart;
                            me->waitForStart(reception);
                        });
}

void GdbsPacketAdapter::ackEnd(const boost::system::error_code& error, const ReceptionPtr& reception) {
    if (error) {
        reception->handler(error, reception->unit);
        return;
    }
    std::string payload = reception->unit->getDataAsString();
    if (payload != "OK" && !payload.empty() && payload[0] == 'O') {
        if (mConsoleHandler) {
            mConsoleHandler(GdbPacketCodec::hexToText(payload.substr(1)));
        }
        mState = State::AwaitingStart;
        waitForStart(reception);
        return;
    }
    mState = State::Idle;
    reception->handler(error, reception->unit);
}
