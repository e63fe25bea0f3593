/*
 * Tests conversion between packed binary ExtModeMessage payloads and JSON texts, and
 * ExtModeScopeConfig's unpacking of scope requests. Bytes builds payloads field by field. Each
 * Case row pairs a payload with a text and says which directions must succeed or fail. One
 * parameterized test runs every row as its Way says, once more with a member placed ahead of
 * "Command". Further tests feed malformed and deeply nested texts, push and pop raw bytes, and
 * check that a short scope request is refused while the config keeps its earlier transaction id.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ExtModeMessage.h"
#include "ExtModeScopeConfig.h"

namespace {

// Little-endian packed payloads, written field by field.
class Bytes {
public:
    // Each writer appends its value's bytes and returns *this, so calls chain in payload order; i
    // adds a 4-byte int32.
    Bytes& i(std::int32_t v) { return put(v); }
    Bytes& f(float v) { return put(v); }
    Bytes& d(double v) { return put(v); }
    // A text is an int32 length followed by the raw bytes, with no terminator. On a little-endian
    // host, text("abc") gives 3,0,0,0,'a','b','c'.
    Bytes& text(const std::string& s) {
        i(static_cast<std::int32_t>(s.size()));
        mBytes.insert(mBytes.end(), s.begin(), s.end());
        return *this;
    }
    // Writes bytes exactly as given, for payloads no field writer makes, such as the 3-byte
    // ShortPayload or a UTF-8 sequence. Each int is narrowed to char, so 0xF0 keeps its low byte.
    Bytes& raw(std::initializer_list<int> bytes) {
        for (int b : bytes) {
            mBytes.push_back(static_cast<char>(b));
        }
        return *this;
    }
    // This implicit conversion lets a Bytes chain stand wherever a std::vector<char> is expected:
    // Case::bytes, ExtModeMessage's constructor, and the EXPECT_EQ comparisons.
    operator std::vector<char>() const { return mBytes; }

private:
    // Resized and copied: GCC 12 at -O3 warns wrongly about an insert here.
    template <typename T>
    Bytes& put(T v) {
        // Grows the vector by sizeof(T), then memcpy copies the value's bytes in host order. This
        // works for any trivially copyable T, with no alignment needs.
        const std::size_t end = mBytes.size();
        mBytes.resize(end + sizeof(T));
        std::memcpy(mBytes.data() + end, &v, sizeof(T));
        return *this;
    }
    std::vector<char> mBytes;
};

// Says which directions a row runs. Both checks bytes to text and text to bytes. The two Fails
// values expect that direction to return false.
enum class Way { Both, ToJson, ToJsonFails, FromJson, FromJsonFails };

// One table row. The name also names the generated test instance. Rows that fail to JSON carry an
// empty json, since the test then expects the output string left as it was.
struct Case {
    const char* name;
    Way way;
    std::vector<char> bytes;  // for FromJsonFails: what the payload holds afterwards
    std::string json;
};

// gtest prints a failing parameter through this operator, so reports show the row's name.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// Matches the ScopeRequest row field by field: code 1, transaction 11, trigger channel 2, edge 1,
// value 0.5, delay -4, 100 samples, decimation 3, then a count of 2 followed by signals 3 and 7.
const std::string kScopeJson =
    R"({"Command":1,"TransactionId":11,"TriggerChannel":2,"TriggerEdge":1,"TriggerValue":0.5,)"
    R"("TriggerDelay":-4,"NumSamples":100,"DecimationPeriod":3,"Signals":[3,7]})";
// The members shared by the multi-rate rows; each row appends its own arrays and a TriggerDelay to
// close the object.
const std::string kMultiRateHead = R"({"Command":7,"TransactionId":5,"ErrorCode":0,"Signals":[1,2],)";

// In MultiRateScopeDataReply, the signal count 2 gives two signals, two NumSamples, two phase
// shifts and two sample times, then 1 + 2 = 3 samples and a trigger delay. SampleTime
// 0.10000000149011612 is the float 0.1f widened to double. A FromJsonFails row's bytes show what
// conversion wrote before refusing: BaseTimeStepInteger keeps only the code 3.
const Case kCases[] = {
    {"EmptyPayload", Way::ToJson, {}, "{}"},
    {"ShortPayload", Way::ToJson, Bytes().raw({1, 0, 0}), "{}"},
    {"Disconnected", Way::ToJson, Bytes().i(-1), "{}"},
    {"UnknownCode9", Way::ToJsonFails, Bytes().i(9), ""},
    {"UnknownCodeMinus2", Way::ToJsonFails, Bytes().i(-2), ""},
    {"EmptyCommand", Way::Both, Bytes().i(0), R"({"Command":0})"},
    {"ScopeRequest", Way::ToJson, Bytes().i(1).i(11).i(2).i(1).f(0.5f).i(-4).i(100).i(3).i(2).i(3).i(7),
     kScopeJson},
    {"ValuesRequestEmpty", Way::ToJson, Bytes().i(2).i(0), R"({"Command":2,"Values":[]})"},
    {"ValuesRequest", Way::ToJson, Bytes().i(2).i(2).d(1.0).d(-2.5e-7),
     R"({"Command":2,"Values":[1.0,-2.5e-7]})"},
    {"InfoReply", Way::Both, Bytes().i(3).d(0.001).text("abc").i(8).i(2),
     R"({"Command":3,"BaseTimeStep":0.001,"Checksum":"abc","NumSignals":8,"NumParameters":2})"},
    {"VersionedInfoReply", Way::Both, Bytes().i(8).d(1.0).text("a\"b").i(1).i(0).i(16),
     R"({"Command":8,"BaseTimeStep":1.0,"Checksum":"a\"b","NumSignals":1,"NumParameters":0,"Version":16})"},
    {"ScopeDataReply", Way::Both, Bytes().i(4).i(9).i(0).i(3).f(0.1f).i(1).i(4).f(1.0f).f(-2.0f).f(0.25f),
     R"({"Command":4,"TransactionId":9,"ErrorCode":0,"NumSamples":3,"SampleTime":0.10000000149011612,)"
     R"("Signals":[4],"Samples":[1.0,-2.0,0.25]})"},
    {"ErrorCodeReply", Way::Both, Bytes().i(5).i(3), R"({"Command":5,"ErrorCode":3})"},
    {"ErrorMessageReply", Way::Both, Bytes().i(6).text("no\nway"),
     R"({"Command":6,"ErrorMessage":"no\nway"})"},
    {"MultiRateScopeDataReply", Way::Both,
     Bytes()
         .i(7)
         .i(5)
         .i(0)
         .i(2)
         .i(1)
         .i(2)
         .i(1)
         .i(2)
         .f(0.0f)
         .f(0.5f)
         .f(1.0f)
         .f(2.0f)
         .f(1.5f)
         .f(2.5f)
         .f(3.5f)
         .f(0.0f),
     kMultiRateHead + R"("NumSamples":[1,2],"PhaseShifts":[0.0,0.5],"SampleTimes":[1.0,2.0],)"
                      R"("Samples":[1.5,2.5,3.5],"TriggerDelay":0.0})"},
    {"ZeroByteCutsTextToJson", Way::ToJson, Bytes().i(6).text(std::string("ab\0cd", 5)),
     R"({"Command":6,"ErrorMessage":"ab"})"},
    {"ZeroByteCutsTextFromJson", Way::FromJson, Bytes().i(6).text("ab"),
     R"({"Command":6,"ErrorMessage":"ab\u0000cd"})"},
    {"SurrogatePairIsOneCharacter", Way::FromJson, Bytes().i(6).i(4).raw({0xF0, 0x9F, 0x98, 0x80}),
     R"({"Command":6,"ErrorMessage":"\ud83d\ude00"})"},
    {"NotFiniteBecomesNull", Way::ToJson, Bytes().i(4).i(1).i(0).i(1).f(NAN).i(0).f(INFINITY),
     R"({"Command":4,"TransactionId":1,"ErrorCode":0,"NumSamples":1,"SampleTime":null,"Signals":[],"Samples":[null]})"},
    // Payloads shorter than their counts announce are refused, never read past.
    {"ScopeRequestMissingSignals", Way::ToJsonFails,
     Bytes().i(1).i(0).i(0).i(0).f(0).i(0).i(0).i(0).i(5).i(1), ""},
    {"ScopeRequestHugeCount", Way::ToJsonFails, Bytes().i(1).i(0).i(0).i(0).f(0).i(0).i(0).i(0).i(0x40000001),
     ""},
    {"ScopeDataReplyShortSamples", Way::ToJsonFails, Bytes().i(4).i(1).i(0).i(5).f(0).i(0).f(1.0f), ""},
    {"ScopeDataReplyNegativeSamples", Way::ToJsonFails, Bytes().i(4).i(1).i(0).i(-1).f(0).i(0), ""},
    {"TextLongerThanPayload", Way::ToJsonFails, Bytes().i(6).i(100).raw({'a'}), ""},
    {"MultiRateNegativeSampleCount", Way::ToJsonFails, Bytes().i(7).i(0).i(0).i(1).i(1).i(-1).f(0).f(0).f(0),
     ""},
    {"MissingField", Way::ToJsonFails, Bytes().i(5), ""},
    // Conversion from host text: integers versus reals, types, malformed texts.
    {"SampleTimeMayBeInteger", Way::FromJson, Bytes().i(4).i(1).i(0).i(0).f(2.0f).i(0),
     R"({"Command":4,"TransactionId":1,"ErrorCode":0,"NumSamples":0,"SampleTime":2,"Signals":[],"Samples":[]})"},
    {"MembersInAnyOrderExtraIgnored", Way::FromJson, Bytes().i(5).i(-3),
     R"( {"x":[1,{}],"ErrorCode":-3,"Command":5,"ErrorCode":4} )"},
    {"HugeRealSaturates", Way::FromJson, Bytes().i(4).i(1).i(0).i(1).f(INFINITY).i(0).f(-INFINITY),
     R"({"Command":4,"TransactionId":1,"ErrorCode":0,"NumSamples":1,"SampleTime":1e300,"Signals":[],"Samples":[-1e300]})"},
    {"BaseTimeStepInteger", Way::FromJsonFails, Bytes().i(3),
     R"({"Command":3,"BaseTimeStep":1,"Checksum":"","NumSignals":1,"NumParameters":1})"},
    {"TriggerDelayInteger", Way::FromJsonFails,
     Bytes().i(7).i(5).i(0).i(2).i(1).i(2).i(1).i(2).f(0.0f).f(0.5f).f(1.0f).f(2.0f).f(1.5f).f(2.5f).f(3.5f),
     kMultiRateHead + R"("NumSamples":[1,2],"PhaseShifts":[0.0,0.5],"SampleTimes":[1.0,2.0],)"
                      R"("Samples":[1.5,2.5,3.5],"TriggerDelay":0})"},
    {"PhaseShiftsLengthMismatch", Way::FromJsonFails, Bytes().i(7).i(5).i(0).i(2).i(1).i(2),
     kMultiRateHead + R"("NumSamples":[1,2],"PhaseShifts":[0.0,0.5,1.0],"SampleTimes":[1.0,2.0],)"
                      R"("Samples":[],"TriggerDelay":0.0})"},
    {"NumSamplesNotIntegers", Way::FromJsonFails, Bytes().i(7).i(5).i(0).i(2).i(1).i(2).i(1),
     kMultiRateHead +
         R"("NumSamples":[1,2.5],"PhaseShifts":[0,0],"SampleTimes":[1,2],"Samples":[],"TriggerDelay":0.0})"},
    {"SignalNotInteger", Way::FromJsonFails, Bytes().i(4).i(1).i(0).i(0).f(1.0f).i(2).i(1),
     R"({"Command":4,"TransactionId":1,"ErrorCode":0,"NumSamples":0,"SampleTime":1,"Signals":[1,"2"],"Samples":[]})"},
    {"SampleNotNumber", Way::FromJsonFails, Bytes().i(4).i(1).i(0).i(0).f(1.0f).i(0).f(1.0f),
     R"({"Command":4,"TransactionId":1,"ErrorCode":0,"NumSamples":0,"SampleTime":1,"Signals":[],"Samples":[1,null]})"},
    {"SignalsNotArray", Way::FromJsonFails, Bytes().i(4).i(1).i(0).i(0).f(1.0f),
     R"({"Command":4,"TransactionId":1,"ErrorCode":0,"NumSamples":0,"SampleTime":1,"Signals":{},"Samples":[]})"},
    {"ErrorCodeOutOfRange", Way::FromJsonFails, Bytes().i(5), R"({"Command":5,"ErrorCode":2147483648})"},
    {"ChecksumNotString", Way::FromJsonFails, Bytes().i(8).d(1.0),
     R"({"Command":8,"BaseTimeStep":1.0,"Checksum":7,"NumSignals":1,"NumParameters":0,"Version":1})"},
    {"RequestCodeRefused", Way::FromJsonFails, Bytes().i(1), R"({"Command":1})"},
    {"ValuesRequestRefused", Way::FromJsonFails, Bytes().i(2), R"({"Command":2,"Values":[]})"},
    {"CodeOutsideRangeRefused", Way::FromJsonFails, Bytes().i(9), R"({"Command":9})"},
    {"DisconnectedRefused", Way::FromJsonFails, Bytes().i(-1), R"({"Command":-1})"},
};

// Texts refused before anything is appended: the payload keeps its old content.
const std::string kMalformed[] = {
    R"({"Command":0,})",
    R"({"Command":0} // note)",
    R"(/* note */ {"Command":0})",
    R"({"Command":0} {"Command":0})",
    R"({"Command":0} x)",
    R"([{"Command":0}])",
    R"("Command")",
    R"({"command":0})",
    R"({"Command":0.0})",
    R"({"Command":"0"})",
    R"({"Command":4294967296})",
    "{\"Command\":0,\"x\":\"\xff\"}",
    "",
    std::string("{\"Command\":0}\0", 14),
    // A multi-byte sequence cut short by the end of the text.
    "\"CCCCCCCC\xf3",
    "{\"Command\":6,\"ErrorMessage\":\"\xe2\x82",
    // Lone surrogates, escaped or raw, wherever they stand.
    R"({"Command":6,"ErrorMessage":"\udc00"})",
    R"({"Command":6,"ErrorMessage":"\ud800"})",
    R"({"Command":6,"ErrorMessage":"a\udfffb"})",
    R"({"Command":6,"ErrorMessage":"\ud800\u0041"})",
    R"({"Command":6,"ErrorMessage":"\udc00\ud800"})",
    R"({"Command":0,"x":"\udc00"})",
    R"({"Command":0,"\udc00":1})",
    R"({"x":["\udbff"],"Command":0})",
    "{\"Command\":6,\"ErrorMessage\":\"\xed\xb0\x80\"}",
};

class ExtModeMessageConversion : public testing::TestWithParam<Case> {};

TEST_P(ExtModeMessageConversion, ConvertsAsLaidOut) {
    const Case& c = GetParam();
    // The bytes-to-text direction starts from a sentinel string, so a failing conversion can be
    // seen to leave the output untouched.
    if (c.way == Way::Both || c.way == Way::ToJson || c.way == Way::ToJsonFails) {
        std::string json = "previous";
        // For a failing row the output must still read "previous"; for a passing one it must match
        // the row's text exactly.
        const bool converted = ExtModeMessage(c.bytes).toJson(json);
        EXPECT_EQ(converted, c.way != Way::ToJsonFails);
        EXPECT_EQ(json, converted ? c.json : "previous");
    }
    // fromJson writes into a fresh message, so data() holds either the full payload or, for a
    // failing row, the part written before the refusal.
    if (c.way == Way::Both || c.way == Way::FromJson || c.way == Way::FromJsonFails) {
        ExtModeMessage message;
        EXPECT_EQ(message.fromJson(c.json), c.way != Way::FromJsonFails);
        EXPECT_EQ(message.data(), c.bytes);
        // A member ahead of "Command" makes the text go through a document, the
        // way for members in any order: the outcome is the same.
        std::string ahead = c.json;
        // The member is inserted just after the first brace, so {"Command":5,...} becomes
        // {"Ahead":[{}],"Command":5,...}. Leading spaces, as in MembersInAnyOrderExtraIgnored,
        // only move that brace.
        ahead.insert(ahead.find('{') + 1, R"("Ahead":[{}],)");
        ExtModeMessage reordered;
        EXPECT_EQ(reordered.fromJson(ahead), c.way != Way::FromJsonFails);
        EXPECT_EQ(reordered.data(), c.bytes);
    }
}

// The fourth argument names each instance after its row, for example
// Commands/ExtModeMessageConversion.ConvertsAsLaidOut/ScopeRequest. This is why row names hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(Commands, ExtModeMessageConversion, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// Every malformed text must fail and leave the payload's 8 bytes, code 5 and value 1, exactly as
// they were.
TEST(ExtModeMessage, MalformedTextsLeaveThePayloadAlone) {
    for (const std::string& text : kMalformed) {
        ExtModeMessage message(Bytes().i(5).i(1));
        EXPECT_FALSE(message.fromJson(text)) << text;
        EXPECT_EQ(message.data(), std::vector<char>(Bytes().i(5).i(1))) << text;
    }
}

// The million unclosed brackets must be refused. The 100000 nested but closed brackets, as a
// member's value, must be accepted and skipped, leaving only the code 0.
TEST(ExtModeMessage, DeeplyNestedTextIsRefusedWithoutExhaustingTheStack) {
    ExtModeMessage message;
    EXPECT_FALSE(message.fromJson(std::string(1000000, '[')));
    EXPECT_TRUE(
        message.fromJson(R"({"Command":0,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
    EXPECT_EQ(message.data(), std::vector<char>(Bytes().i(0)));
}

// Each push returns the bytes it added, so 4 + 4 + 8 + 2 gives 18 available. getType is -1 on an
// empty message and 4 once the int32 4 leads the payload.
TEST(ExtModeMessage, PushAndPopBytes) {
    ExtModeMessage message;
    EXPECT_EQ(message.getType(), -1);
    EXPECT_EQ(message.pushInt(4), 4u);
    EXPECT_EQ(message.pushFloat(1.5f), 4u);
    EXPECT_EQ(message.pushDouble(2.5), 8u);
    EXPECT_EQ(message.pushData("ab", 2), 2u);
    EXPECT_EQ(message.getType(), 4);
    EXPECT_EQ(message.available(), 18u);
    char front[4] = {};
    // popData takes from the front. After 4 bytes, 14 remain; a 64-byte request then gets only
    // those 14, with "ab" at offset 4 + 8 = 12 past the float and double. A third call gets 0.
    EXPECT_EQ(message.popData(front, 4), 4u);
    EXPECT_EQ(message.available(), 14u);
    char rest[64] = {};
    EXPECT_EQ(message.popData(rest, sizeof(rest)), 14u);
    EXPECT_EQ(std::string(rest + 12, 2), "ab");
    EXPECT_EQ(message.popData(rest, sizeof(rest)), 0u);
    // clear also discards bytes pushed but never popped.
    message.pushInt(1);
    message.clear();
    EXPECT_EQ(message.available(), 0u);
}

// With trigger channel -1, the expectations show decimation 0 read as 1 and delay 9 read as 0. The
// second request, with channel 2, keeps delay 9 and decimation 4. Its signal count of 0 replaces
// the earlier signals 3 and 7.
TEST(ExtModeScopeConfig, UnpacksAScopeRequest) {
    ExtModeScopeConfig config;
    auto request = std::make_shared<ExtModeMessage>(
        Bytes().i(1).i(11).i(-1).i(1).f(0.5f).i(9).i(100).i(0).i(2).i(3).i(7));
    ASSERT_TRUE(config.parse(request));
    EXPECT_EQ(config.mTransactionId, 11);
    EXPECT_EQ(config.mSignals, (std::vector<std::int32_t>{3, 7}));
    EXPECT_EQ(config.mNumSamples, 100);
    EXPECT_EQ(config.mDecimationPeriod, 1);
    EXPECT_EQ(config.mTriggerChannel, -1);
    EXPECT_EQ(config.mTriggerEdge, 1);
    EXPECT_EQ(config.mTriggerValue, 0.5f);
    EXPECT_EQ(config.mTriggerDelay, 0);

    auto other = std::make_shared<ExtModeMessage>(Bytes().i(1).i(12).i(2).i(0).f(0).i(9).i(10).i(4).i(0));
    ASSERT_TRUE(config.parse(other));
    EXPECT_EQ(config.mDecimationPeriod, 4);
    EXPECT_EQ(config.mTriggerDelay, 9);
    EXPECT_TRUE(config.mSignals.empty());
}

// The first request announces 3 signals but carries 1; the second stops after its transaction id.
// Both must fail, and the transaction id 42 set beforehand must stay.
TEST(ExtModeScopeConfig, RefusesAMessageShorterThanItsCountAndKeepsItsFields) {
    ExtModeScopeConfig config;
    config.mTransactionId = 42;
    EXPECT_FALSE(config.parse(
        std::make_shared<ExtModeMessage>(Bytes().i(1).i(11).i(0).i(0).f(0).i(0).i(1).i(1).i(3).i(1))));
    EXPECT_FALSE(config.parse(std::make_shared<ExtModeMessage>(Bytes().i(1).i(11))));
    EXPECT_EQ(config.mTransactionId, 42);
}

}  // namespace
