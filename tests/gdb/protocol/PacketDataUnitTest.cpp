/*
 * Checks how PacketDataUnit prints to a stream, how each constructor fills its payload, and how
 * its accessors, copies, escaping, comparison and timestamp behave. The parameterised suites hold
 * a name, a factory lambda and the expected text or bytes. Each TEST_P calls the factory fresh, so
 * no unit is shared between cases. The factories are std::function lambdas because some units need
 * follow-up calls, such as setResult or setData, before they are returned.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/PacketDataUnit.h"

namespace {

// Used both as constructor input and as the expected payload, so EXPECT_EQ against getData
// compares element by element.
typedef std::vector<std::uint8_t> Bytes;

// Uses the operator<< for PacketDataUnitPtr; the Null case shows it also accepts an empty pointer
// and prints <null>.
std::string print(const PacketDataUnitPtr& unit) {
    std::ostringstream out;
    out << unit;
    return out.str();
}

// name becomes the gtest parameter suffix, so it must be a valid identifier and unique within the
// suite.
struct PrintCase {
    const char* name;
    std::function<PacketDataUnitPtr()> make;
    std::string expected;
};

// Printed form as the cases pin it: type name, (OK) or (ERROR), (TA=target, SA=source) in decimal,
// then ": " and the payload bytes as unpadded lowercase hex joined by ';'. The colon part is left
// out when the payload is empty.
class PacketDataUnitPrinting : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PacketDataUnitPrinting, PrintsTypeResultAddressesAndPayload) {
    EXPECT_EQ(print(GetParam().make()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PacketDataUnitPrinting,
    ::testing::Values(
        PrintCase{"ErrorConfirmation",
                  [] {
                      // The result is set after construction, so printing must read the current
                      // result and not one fixed at creation; 0x01 prints as 0x1, without padding.
                      PacketDataUnitPtr unit = PacketDataUnit::getSharedInstance(
                          PacketDataUnitType::Confirmation, Bytes{0x01, 0xAB}, 0, 0);
                      unit->setResult(PacketDataUnitResult::Error);
                      return unit;
                  },
                  "Confirmation (ERROR) (TA=0, SA=0): 0x1;0xab"},
        PrintCase{"UnknownType",
                  [] { return PacketDataUnit::getSharedInstance(static_cast<PacketDataUnitType>(9), 1, 2); },
                  "Unknown (OK) (TA=1, SA=2)"},
        PrintCase{"AddressesInDecimal",
                  [] {
                      // Addresses 15 and 200 print in decimal while the payload byte prints as
                      // 0x10, so the two parts use different bases.
                      return PacketDataUnit::getSharedInstance(PacketDataUnitType::ChangeParameterRequest,
                                                               std::string("\x10"), 15, 200);
                  },
                  "Change Parameter Request (OK) (TA=15, SA=200): 0x10"},
        PrintCase{"AnyNonZeroResultIsError",
                  [] {
                      // 7 is neither Ok nor Error, yet prints ERROR: anything that is not Ok
                      // counts as an error when printed.
                      return PacketDataUnit::getSharedInstance(PacketDataUnitType::BreakReceiveIndication,
                                                               static_cast<PacketDataUnitResult>(7), 0, 0);
                  },
                  "Break Receive Indication (ERROR) (TA=0, SA=0)"},
        PrintCase{"OtherNames",
                  [] {
                      // Covers a second long type name, so each enumerator needs its own text.
                      return PacketDataUnit::getSharedInstance(
                          PacketDataUnitType::ChangeParameterConfirmation, 0, 0);
                  },
                  "Change Parameter Confirmation (OK) (TA=0, SA=0)"},
        PrintCase{"Null", [] { return PacketDataUnitPtr(); }, "<null>"}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

// Payload bytes print in hex, yet the 255 streamed afterwards must still read 255 and not ff. The
// test fails if operator<< leaves std::hex set on the caller's stream.
TEST(PacketDataUnitPrinting, LeavesTheStreamDecimal) {
    std::ostringstream out;
    out << PacketDataUnit::getSharedInstance(PacketDataUnitType::Indication, Bytes{0xFF}, 0, 0) << " " << 255;
    EXPECT_EQ(out.str(), "Indication (OK) (TA=0, SA=0): 0xff 255");
}

// bytes is the exact payload expected from make; every case also expects result Ok.
struct PayloadCase {
    const char* name;
    std::function<PacketDataUnitPtr()> make;
    Bytes bytes;
};

class PacketDataUnitPayload : public ::testing::TestWithParam<PayloadCase> {};

// The Ok check also covers CopyOfAnErrorUnitIsOk, where the source unit holds Error.
TEST_P(PacketDataUnitPayload, HoldsTheExpectedBytes) {
    PacketDataUnitPtr unit = GetParam().make();
    EXPECT_EQ(unit->getData(), GetParam().bytes);
    EXPECT_EQ(unit->getResult(), PacketDataUnitResult::Ok);
}

// File-scope arrays outlive the lambdas, which run only later inside the test body.
const std::uint8_t kRaw[] = {1, 2, 3};
// getSharedInstance16 stores each word high byte first: 0x1234, 0xABCD becomes 0x12, 0x34, 0xAB,
// 0xCD.
const std::uint16_t kWords[] = {0x1234, 0xABCD};

INSTANTIATE_TEST_SUITE_P(
    Constructors, PacketDataUnitPayload,
    ::testing::Values(
        PayloadCase{
            "Empty", [] { return PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, 0, 0); }, {}},
        PayloadCase{
            "RawBuffer",
            [] { return PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, kRaw, 3, 0, 0); },
            {1, 2, 3}},
        PayloadCase{"String",
                    [] {
                        // The two-argument string constructor keeps the embedded NUL;
                        // std::string("m\0") would stop at it and give only 'm'.
                        return PacketDataUnit::getSharedInstance(PacketDataUnitType::Request,
                                                                 std::string("m\0", 2), 0, 0);
                    },
                    {'m', 0}},
        PayloadCase{
            "Words",
            [] { return PacketDataUnit::getSharedInstance16(PacketDataUnitType::Request, kWords, 2, 0, 0); },
            {0x12, 0x34, 0xAB, 0xCD}},
        PayloadCase{"WordVector",
                    [] {
                        // The vector overload needs no count and yields the same high-byte-first
                        // layout as the pointer overload.
                        return PacketDataUnit::getSharedInstance16(PacketDataUnitType::Request,
                                                                   std::vector<std::uint16_t>{0x1234}, 0, 0);
                    },
                    {0x12, 0x34}},
        PayloadCase{"SetData16",
                    [] {
                        // Starts from payload {9} to show that setData16 replaces the payload
                        // rather than appending to it.
                        PacketDataUnitPtr unit =
                            PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, Bytes{9}, 0, 0);
                        unit->setData16(std::vector<std::uint16_t>{0x1234});
                        return unit;
                    },
                    {0x12, 0x34}},
        PayloadCase{"CopyOfAnErrorUnitIsOk",
                    [] {
                        // The copy keeps the payload set after construction ("xy") but comes back
                        // with result Ok.
                        PacketDataUnitPtr original = PacketDataUnit::getSharedInstance(
                            PacketDataUnitType::Confirmation, PacketDataUnitResult::Error, 3, 4);
                        original->setData(std::string("xy"));
                        return PacketDataUnit::getSharedInstance(original);
                    },
                    {'x', 'y'}}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

// Copying makes a distinct object with the same type and addresses; the Error result is not
// carried over.
TEST(PacketDataUnit, CopyKeepsTypeAndAddresses) {
    PacketDataUnitPtr original = PacketDataUnit::getSharedInstance(PacketDataUnitType::Confirmation,
                                                                   PacketDataUnitResult::Error, 3, 4);
    PacketDataUnitPtr copy = PacketDataUnit::getSharedInstance(original);
    EXPECT_NE(copy.get(), original.get());
    EXPECT_EQ(copy->getType(), PacketDataUnitType::Confirmation);
    EXPECT_EQ(copy->getTargetAddress(), 3);
    EXPECT_EQ(copy->getSourceAddress(), 4);
    EXPECT_EQ(copy->getResult(), PacketDataUnitResult::Ok);
}

// getData(buf, &len, max) fails and sets len to 0 when the payload is longer than max: 4 bytes
// with max 3 fails, and max 4 succeeds with len 4.
TEST(PacketDataUnit, BoundedCopiesReportTheirLimit) {
    PacketDataUnitPtr unit =
        PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, Bytes{1, 2, 3, 4}, 0, 0);
    std::uint8_t buf[4] = {};
    // 99 is only a sentinel, so the test shows that a failing call overwrites len instead of
    // leaving it unchanged.
    std::uint16_t len = 99;
    EXPECT_FALSE(unit->getData(buf, &len, 3));
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(unit->getData(buf, &len, 4));
    EXPECT_EQ(len, 4);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));

    unit->setData(Bytes{0x12, 0x34, 0x56});
    // An odd byte count pads the last word with a zero low byte: 0x12, 0x34, 0x56 gives 0x1234,
    // 0x5600.
    EXPECT_EQ(unit->getData16(), (std::vector<std::uint16_t>{0x1234, 0x5600}));
    std::uint16_t words[2] = {};
    std::uint16_t count = 99;
    // Two words into room for one fails and sets count to 0; room for two succeeds.
    EXPECT_FALSE(unit->getData16(words, &count, 1));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(unit->getData16(words, &count, 2));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(words[1], 0x5600);
}

// Bytes from 0x20 to 0x7E stay as they are, and every other byte becomes \x with two lowercase hex
// digits. 'A', 0x0A, 0xFF becomes 1 + 4 + 4 = 9 characters.
TEST(PacketDataUnit, EscapedStringShowsUnprintableBytesInHex) {
    PacketDataUnitPtr unit =
        PacketDataUnit::getSharedInstance(PacketDataUnitType::Indication, Bytes{'A', 0x0A, 0xFF}, 0, 0);
    EXPECT_EQ(unit->getDataAsEscapedString(), "A\\x0a\\xff");
    EXPECT_EQ(unit->getDataAsEscapedString().size(), 9u);
    // getDataAsString gives the raw bytes with no escaping.
    EXPECT_EQ(unit->getDataAsString(), std::string("A\n\xff"));
    unit->setData(Bytes{0x1F, 0x20, 0x7E, 0x7F});
    // The bounds are exact: 0x1F and 0x7F are escaped, while space (0x20) and '~' (0x7E) are kept.
    EXPECT_EQ(unit->getDataAsEscapedString(), "\\x1f ~\\x7f");
}

// Equality looks only at payloads. a and b differ in type, result and both addresses, yet compare
// equal once both hold "OK". "OKK" differs because of its extra byte.
TEST(PacketDataUnit, ComparesPayloadsOnly) {
    PacketDataUnitPtr a =
        PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, std::string("OK"), 1, 2);
    PacketDataUnitPtr b =
        PacketDataUnit::getSharedInstance(PacketDataUnitType::Indication, PacketDataUnitResult::Error, 3, 4);
    EXPECT_TRUE(a != b);
    b->setData(std::string("OK"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    b->setData(std::string("OKK"));
    EXPECT_FALSE(a == b);
}

// expected is taken before the unit exists, so the unit's stamp must be at least that many
// local-time milliseconds after mNetEpoch. The 10 s upper bound only allows for a slow test host.
TEST(PacketDataUnit, TimeStampCountsMillisecondsFromTheEpoch) {
    std::uint32_t expected = static_cast<std::uint32_t>(
        (boost::posix_time::microsec_clock::local_time() - PacketDataUnit::mNetEpoch).total_milliseconds());
    PacketDataUnitPtr unit = PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, 0, 0);
    EXPECT_GE(unit->getTimeStamp(), expected);
    EXPECT_LT(unit->getTimeStamp(), expected + 10000);
}

}  // namespace
