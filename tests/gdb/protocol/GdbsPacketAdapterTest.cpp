/*
 * Drives a GdbsPacketAdapter through a GdbTestStack against GdbServerSim, a simulated server whose
 * options inject garbled, missing, extra, refused or badly summed replies, delays and dropped
 * connections. Each test checks what the adapter delivers and the error it reports. Many tests
 * also check the exact bytes the server received, which show the "+" and "-" acknowledgements.
 * Session pairs one server with one stack, and transact sends a request and then waits for its
 * indication, the order every exchange here follows. Switching off acknowledgements takes both a
 * QStartNoAckMode exchange and a parameter request to the adapter, which enterNoAckMode performs.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "vuk/testing/gdbclient/RawGdbClient.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"
#include "vuk/testing/gdbstack/GdbTestStack.h"

namespace {

using namespace std::chrono_literals;
typedef std::vector<std::uint8_t> Bytes;

std::string frame(const std::string& payload) { return RawGdbClient::frame(payload); }

// Wraps JSON parameter text in a ChangeParameterRequest unit. The adapter answers it with a
// ChangeParameterConfirmation whose result tells whether the JSON was accepted.
PacketDataUnitPtr noAckUnit(const std::string& json) {
    return PacketDataUnit::getSharedInstance(PacketDataUnitType::ChangeParameterRequest, json, 15, 0);
}

const char* const kNoAckOn = "{\"param\":\"noackmode\", \"enabled\":true}";

// The server and the client stack of one test.
struct Session {
    // stack is built from sim.start(), so sim must be declared first, because members initialise
    // in declaration order.
    explicit Session(GdbSimOptions options = GdbSimOptions()) : sim(options), stack(sim.start()) {}

    // A request and its reply, both expected to succeed.
    std::string transact(const std::string& payload) {
        GdbTestStack::Outcome put = stack.put(payload);
        EXPECT_FALSE(put.error) << payload << ": " << put.error.message();
        GdbTestStack::Outcome reply = stack.indication();
        EXPECT_FALSE(reply.error) << payload << ": " << reply.error.message();
        return reply.unit ? reply.unit->getDataAsString() : std::string("<none>");
    }

    void enterNoAckMode() {
        // The server switches with its "OK" and the adapter with the parameter request that
        // follows, so both steps are needed before acknowledgements stop.
        EXPECT_EQ(transact("QStartNoAckMode"), "OK");
        GdbTestStack::Outcome confirmation = stack.put(noAckUnit(kNoAckOn));
        ASSERT_FALSE(confirmation.error);
        EXPECT_EQ(confirmation.unit->getResult(), PacketDataUnitResult::Ok);
    }

    // All the server received once it has that much.
    std::string raw(std::size_t expectedSize) {
        EXPECT_TRUE(sim.waitForRaw(0, expectedSize, 10s));
        return sim.rawReceived();
    }

    GdbServerSim sim;
    GdbTestStack stack;
};

TEST(GdbsPacketAdapter, FirstRequestCarriesOneLeadingAcknowledgement) {
    Session session;
    EXPECT_EQ(session.transact("qSupported"),
              "PacketSize=1000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+");
    EXPECT_EQ(session.transact("m0,2"), "ffff");
    // Then the "+" for the reply, and the next packet without a leading "+".
    std::string expected = "+$qSupported#37+" + frame("m0,2") + "+";
    EXPECT_EQ(session.raw(expected.size()), expected);
    // Fifteen characters: "+", "$", the ten of qSupported, "#" and two checksum digits.
    EXPECT_EQ(session.sim.rawReceived().substr(0, 15), "+$qSupported#37");
}

TEST(GdbsPacketAdapter, EscapesOnTheWayOutAndDecodesOnTheWayIn) {
    GdbSimOptions options;
    options.targetXml = "a}b#c$d*e";
    Session session(options);
    // The four data bytes are "}", "#", "$" and "*", each of which must be escaped on the wire.
    std::string request = std::string("X20000000,4:") + "\x7d\x23\x24\x2a";
    EXPECT_EQ(session.transact(request), "OK");
    // Each of those bytes becomes "}" followed by the byte XOR 0x20.
    std::string escaped = "X20000000,4:}]}\x03}\x04}\x0a";
    std::string expected = "+" + frame(escaped) + "+";
    EXPECT_EQ(session.raw(expected.size()), expected);
    // The server's decoded view of the packet equals the unescaped request, so the escaping
    // round-trips.
    EXPECT_EQ(session.sim.packets()[0], request);
    // The server escapes the same bytes in its reply.
    EXPECT_EQ(session.transact("qXfer:features:read:target.xml:0,100"), "la}b#c$d*e");
}

TEST(GdbsPacketAdapter, DecodesRunLengthEncodedReplies) {
    GdbSimOptions options;
    options.runLengthReplies = true;
    Session session(options);
    EXPECT_EQ(session.transact("m20000000,2"), "0000");  // sent as "0* "
    // Reading 0x10 bytes gives 32 hexadecimal digits.
    EXPECT_EQ(session.transact("m20000000,10"), std::string(32, '0'));
    EXPECT_EQ(session.transact("m0,4"), "ffffffff");
}

TEST(GdbsPacketAdapter, AnswersABadChecksumWithNackAndDeliversTheRetransmission) {
    GdbSimOptions options;
    // The first reply goes out with a wrong checksum. The trace then shows the adapter's "-" and a
    // "+" for the retransmitted reply.
    options.badChecksumReply = 1;
    Session session(options);
    EXPECT_EQ(session.transact("m0,1"), "ff");
    std::string expected = "+" + frame("m0,1") + "-+";
    EXPECT_EQ(session.raw(expected.size()), expected);
}

// Packets that would make a careless decoder read outside its buffer are corrupt:
// they are refused with "-" and the retransmitted reply is delivered.
class GdbsPacketAdapterCorrupt : public ::testing::TestWithParam<std::string> {};

TEST_P(GdbsPacketAdapterCorrupt, RequestsRetransmission) {
    GdbSimOptions options;
    // The reply to "m0,1" is replaced by a frame of the corrupt payload; "-+" in the trace shows
    // the refusal and then acceptance of the retransmission.
    options.faults = {{"m0,", GdbSimFault::Garbled, frame(GetParam())}};
    Session session(options);
    EXPECT_EQ(session.transact("m0,1"), "ff");
    std::string expected = "+" + frame("m0,1") + "-+";
    EXPECT_EQ(session.raw(expected.size()), expected);
}

// A run with no byte before it, a run and an escape cut off at the end, and a lone escape.
INSTANTIATE_TEST_SUITE_P(Payloads, GdbsPacketAdapterCorrupt,
                         ::testing::Values(std::string("*\x21"), std::string("ab*"), std::string("ab}"),
                                           std::string("}")));

TEST(GdbsPacketAdapter, ConsoleOutputGoesToTheConsoleHandlerAndTheWaitGoesOn) {
    GdbSimOptions options;
    options.consoleOutput = "Hi\n";
    Session session(options);
    std::string console;
    // Console text reaches this handler while the wait for the reply continues. None of it may
    // reach stdout.
    session.stack.adapter()->setConsoleHandler([&console](const std::string& text) { console += text; });
    ::testing::internal::CaptureStdout();
    std::string reply = session.transact("vFlashDone");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(console, "Hi\n");
    EXPECT_EQ(reply, "OK");  // "OK" is a reply, not console output
}

TEST(GdbsPacketAdapter, NoAckModeCompletesOnWriteAndDeliversBadChecksums) {
    GdbSimOptions options;
    options.faults = {{"qRcmd", GdbSimFault::NoReply}};
    options.badChecksumReply = 2;  // the reply after the "OK" to QStartNoAckMode
    Session session(options);
    session.enterNoAckMode();
    // The server never answers this one: the confirmation must not wait for "+".
    GdbTestStack::Outcome put = session.stack.put("qRcmd,00");
    ASSERT_TRUE(put.completed);
    EXPECT_FALSE(put.error);
    EXPECT_EQ(put.unit->getResult(), PacketDataUnitResult::Ok);
    // Replies are counted from 1. The "OK" to QStartNoAckMode is the first and qRcmd gets none, so
    // the badly summed reply is this one, delivered as "ff" without a "-".
    EXPECT_EQ(session.transact("m0,1"), "ff");
    // After the switch, no "+" or "-" follows any frame, and the two packets go back to back.
    std::string expected = "+" + frame("QStartNoAckMode") + "+" + frame("qRcmd,00") + frame("m0,1");
    EXPECT_EQ(session.raw(expected.size()), expected);
}

struct ParameterCase {
    const char* json;
    PacketDataUnitResult result;
};

class GdbsPacketAdapterParameter : public ::testing::TestWithParam<ParameterCase> {};

// put completes on the adapter's own confirmation. Only a JSON object naming noackmode with a
// boolean enabled gives Ok; a string value, a missing field, another param, an array or truncated
// text each give Error.
TEST_P(GdbsPacketAdapterParameter, ConfirmsWithTheResult) {
    GdbServerSim sim;
    GdbTestStack stack(sim.start());
    GdbTestStack::Outcome outcome = stack.put(noAckUnit(GetParam().json));
    ASSERT_TRUE(outcome.completed);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.unit->getType(), PacketDataUnitType::ChangeParameterConfirmation);
    EXPECT_EQ(outcome.unit->getResult(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, GdbsPacketAdapterParameter,
    ::testing::Values(ParameterCase{kNoAckOn, PacketDataUnitResult::Ok},
                      ParameterCase{"{\"param\":\"noackmode\",\"enabled\":false}", PacketDataUnitResult::Ok},
                      ParameterCase{"{\"param\":\"noackmode\",\"enabled\":\"yes\"}",
                                    PacketDataUnitResult::Error},
                      ParameterCase{"{\"param\":\"noackmode\"}", PacketDataUnitResult::Error},
                      ParameterCase{"{\"param\":\"speed\",\"enabled\":true}", PacketDataUnitResult::Error},
                      ParameterCase{"[1,2]", PacketDataUnitResult::Error},
                      ParameterCase{"{\"param\":", PacketDataUnitResult::Error}));

TEST(GdbsPacketAdapter, RefusesASecondTransferWhileBusy) {
    GdbSimOptions options;
    // The reply delay keeps the first transfer open while the other calls arrive.
    options.replyDelayMs = 50;
    GdbServerSim sim(options);
    GdbTestStack stack(sim.start());
    auto first = std::make_shared<std::promise<GdbTestStack::Outcome>>();
    auto second = std::make_shared<std::promise<GdbTestStack::Outcome>>();
    // Builds a completion that hands the error and unit to its promise with completed set. The
    // shared pointer keeps the promise alive even after first is reassigned.
    auto handler = [](std::shared_ptr<std::promise<GdbTestStack::Outcome>> promise) {
        return [promise](const boost::system::error_code& error, PacketDataUnitPtr unit) {
            promise->set_value(GdbTestStack::Outcome{error, unit, true});
        };
    };
    PacketDataUnitPtr request = PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, "m0,1", 0, 0);
    // Both calls from one step of the adapter's context: the first transfer's
    // acknowledgement cannot complete it before the second call comes.
    auto together = [&](const std::function<void()>& calls) {
        boost::asio::post(stack.adapter()->getIoContext(), calls);
    };
    together([&] {
        stack.adapter()->asyncPutRequest(request, handler(first));
        stack.adapter()->asyncPutRequest(request, handler(second));
    });
    // The refusal carries the request unit marked Error, while the first transfer still finishes
    // normally.
    GdbTestStack::Outcome refused = second->get_future().get();
    EXPECT_EQ(refused.error, boost::asio::error::try_again);
    EXPECT_EQ(refused.unit->getResult(), PacketDataUnitResult::Error);
    EXPECT_FALSE(first->get_future().get().error);
    // An indication asked for while a transfer runs is refused the same way, with no unit.
    auto third = std::make_shared<std::promise<GdbTestStack::Outcome>>();
    // A fresh promise is needed, because a promise can be satisfied only once.
    first = std::make_shared<std::promise<GdbTestStack::Outcome>>();
    together([&] {
        stack.adapter()->asyncPutRequest(request, handler(first));
        stack.adapter()->asyncGetIndication(0, handler(third));
    });
    GdbTestStack::Outcome busy = third->get_future().get();
    EXPECT_EQ(busy.error, boost::asio::error::try_again);
    EXPECT_FALSE(busy.unit);
}

TEST(GdbsPacketAdapter, NegativeAcknowledgementFailsTheRequest) {
    GdbSimOptions options;
    // Packets starting with "P" are refused with "-". The adapter then fails the request with
    // try_again instead of retransmitting it.
    options.faults = {{"P", GdbSimFault::Nack}};
    Session session(options);
    GdbTestStack::Outcome put = session.stack.put("P0d=00000000");
    EXPECT_EQ(put.error, boost::asio::error::try_again);
    EXPECT_EQ(put.unit->getResult(), PacketDataUnitResult::Error);
    EXPECT_EQ(session.transact("m0,1"), "ff");  // not retransmitted; the adapter is usable again
}

TEST(GdbsPacketAdapter, IndicationDeadlinePasses) {
    GdbSimOptions options;
    options.faults = {{"qRcmd", GdbSimFault::NoReply}};
    Session session(options);
    ASSERT_FALSE(session.stack.put("qRcmd,00").error);
    // With a short deadline and nothing read, the indication ends in timed_out and delivers no
    // unit.
    GdbTestStack::Outcome outcome = session.stack.indication(100);
    EXPECT_EQ(outcome.error, boost::asio::error::timed_out);
    EXPECT_FALSE(outcome.unit);
    // Nothing of a packet was read, so the adapter takes the next request.
    EXPECT_EQ(session.transact("m0,1"), "ff");
}

TEST(GdbsPacketAdapter, CancelAbortsTheWaitAndDetachesTheTransport) {
    GdbSimOptions options;
    options.faults = {{"qRcmd", GdbSimFault::NoReply}};
    Session session(options);
    boost::shared_ptr<GdbsPacketAdapter> adapter = session.stack.adapter();
    // Before cancel, the name is the server's address and port; afterwards it changes and
    // isCanceled is set.
    EXPECT_EQ(adapter->getAdapterName(), "127.0.0.1:" + std::to_string(session.sim.port()));
    EXPECT_EQ(adapter->getMaxPacketSize(), 2048);
    EXPECT_FALSE(adapter->isFullDuplex());
    ASSERT_FALSE(session.stack.put("qRcmd,00").error);
    auto waiting = std::async(std::launch::async, [&] { return session.stack.indication(); });
    // Waiting until the server has the packet makes the cancel act on the reply wait rather than
    // on the request.
    ASSERT_TRUE(session.sim.waitForPackets(1, 10s));
    adapter->cancel();
    GdbTestStack::Outcome outcome = waiting.get();
    EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
    EXPECT_FALSE(outcome.unit);
    EXPECT_TRUE(adapter->isCanceled());
    EXPECT_EQ(adapter->getAdapterName(), "Destroyed adapter.");
}

TEST(GdbsPacketAdapter, RequestAfterCancelIsAborted) {
    Session session;
    session.stack.adapter()->cancel();
    // After cancel, a put is aborted and yields no unit.
    GdbTestStack::Outcome outcome = session.stack.put("m0,1");
    EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
    EXPECT_FALSE(outcome.unit);
}

TEST(GdbsPacketAdapter, APacketWithoutEndIsCappedNotBuffered) {
    GdbSimOptions options;
    options.faults = {
        {"qXfer", GdbSimFault::Garbled, "$" + std::string(GdbsPacketAdapter::kMaxReceivedPayload + 10, 'a')}};
    Session session(options);
    ASSERT_FALSE(session.stack.put("qXfer:features:read:target.xml:0,800").error);
    GdbTestStack::Outcome outcome = session.stack.indication();
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.error, boost::asio::error::message_size);
    // The failure is kept: getFailure reports message_size, and the next put fails with it too.
    EXPECT_EQ(session.stack.adapter()->getFailure(), boost::asio::error::message_size);
    EXPECT_EQ(session.stack.put("m0,1").error, boost::asio::error::message_size);
}

// A reply nobody asked for is dropped before the next request goes out, so
// that it cannot be taken for that request's reply.
TEST(GdbsPacketAdapter, DropsPacketsWaitingBeforeARequest) {
    // Each pass uses a fresh Session, first in no-ack mode and then with acknowledgements.
    for (bool noAck : {true, false}) {
        GdbSimOptions options;
        // The server sends "E07" along with its reply to m0,1; if it stayed buffered, m0,2 would
        // receive it.
        options.faults = {{"m0,1", GdbSimFault::ExtraReply, "E07"}};
        Session session(options);
        if (noAck) {
            session.enterNoAckMode();
        }
        // The extra reply leaves in the same write as the real one.
        EXPECT_EQ(session.transact("m0,1"), "ff");
        EXPECT_EQ(session.transact("m0,2"), "ffff") << (noAck ? "no-ack" : "ack");
    }
}

TEST(GdbsPacketAdapter, GivesUpAfterThreeRetransmissions) {
    GdbSimOptions options;
    // Every reply to an "m" packet carries a bad checksum.
    options.faults = {{"m", GdbSimFault::BadChecksum}};
    Session session(options);
    ASSERT_FALSE(session.stack.put("m0,1").error);
    GdbTestStack::Outcome reply = session.stack.indication();
    ASSERT_TRUE(reply.completed);
    EXPECT_EQ(reply.error.value(), EBADMSG);
    // The trace ends with three "-" and no "+": the indication then fails with EBADMSG.
    const std::string expected = "+" + frame("m0,1") + "---";
    EXPECT_EQ(session.raw(expected.size()), expected);
}

TEST(GdbsPacketAdapter, RunLengthExpansionIsCappedLikeThePayload) {
    std::string payload = "0";
    // "~" (126) repeats the byte 97 times, so k runs in 1 + 2k characters expand to 1 + 97k bytes.
    // The loop stops once 1 + 2k reaches 2 * max / 97 + 4, which needs k above max / 97 + 1. The
    // expansion therefore exceeds kMaxReceivedPayload by more than 97 bytes while the raw payload
    // stays far smaller.
    while (payload.size() < 2 * GdbsPacketAdapter::kMaxReceivedPayload / 97 + 4) {
        payload += "*~";
    }
    GdbSimOptions options;
    options.faults = {{"m", GdbSimFault::Garbled, RawGdbClient::frame(payload)}};
    Session session(options);
    ASSERT_FALSE(session.stack.put("m0,1").error);
    GdbTestStack::Outcome reply = session.stack.indication();
    ASSERT_TRUE(reply.completed);
    EXPECT_EQ(reply.error, boost::asio::error::message_size);
}

// A server that goes away must release every wait, and the adapter must not
// start new waits on the dead connection afterwards: each fails with the loss.
TEST(GdbsPacketAdapterServerGone, WhileTheAcknowledgementIsAwaited) {
    GdbSimOptions options;
    // The server closes after its second packet, m0,2, so the put fails while its "+" is awaited.
    options.closeAfterPackets = 2;
    Session session(options);
    EXPECT_EQ(session.transact("m0,1"), "ff");
    GdbTestStack::Outcome put = session.stack.put("m0,2");
    ASSERT_TRUE(put.completed);
    EXPECT_EQ(put.error, boost::asio::error::connection_reset);
    GdbTestStack::Outcome reply = session.stack.indication();
    ASSERT_TRUE(reply.completed);
    EXPECT_EQ(reply.error, boost::asio::error::connection_reset);
    // Later waits fail with the same loss rather than hanging on the dead connection.
    EXPECT_EQ(session.stack.put("m0,1").error, boost::asio::error::connection_reset);
}

TEST(GdbsPacketAdapterServerGone, WhileTheReplyIsAwaited) {
    GdbSimOptions options;
    options.faults = {{"qRcmd", GdbSimFault::NoReply}};
    Session session(options);
    ASSERT_FALSE(session.stack.put("qRcmd,00").error);
    auto waiting = std::async(std::launch::async, [&] { return session.stack.indication(); });
    // Stopping the server while the indication waits must release it with connection_reset.
    session.sim.stop();
    GdbTestStack::Outcome reply = waiting.get();
    ASSERT_TRUE(reply.completed);
    EXPECT_EQ(reply.error, boost::asio::error::connection_reset);
    EXPECT_EQ(session.stack.put("m0,1").error, boost::asio::error::connection_reset);
}

TEST(GdbsPacketAdapterServerGone, InNoAckMode) {
    GdbSimOptions options;
    // Here the second packet is m0,1, after QStartNoAckMode. With no acknowledgement to wait for,
    // the loss may surface at the put or only at the indication, so either may carry it.
    options.closeAfterPackets = 2;
    Session session(options);
    session.enterNoAckMode();
    GdbTestStack::Outcome put = session.stack.put("m0,1");
    ASSERT_TRUE(put.completed);
    GdbTestStack::Outcome reply = session.stack.indication();
    ASSERT_TRUE(reply.completed);
    EXPECT_TRUE(put.error || reply.error);
    EXPECT_FALSE(reply.unit);
}

}  // namespace
