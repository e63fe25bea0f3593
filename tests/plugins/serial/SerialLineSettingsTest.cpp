/*
 * Checks how serial line settings of rate, character size and parity are written into a termios
 * structure, confirmed against what a driver reports back, and applied to a real pseudo-terminal.
 * store fills a termios and reports failure through an error string. isCarriedBy compares a
 * read-back termios with the settings, and applyTo is used on a descriptor. Tests start from a
 * termios whose settings are all the opposite, so any field that store leaves alone shows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "SerialLineSettings.h"

namespace {

// What a device might hold before: every setting the other way round.
termios usedTermios() {
    termios storage{};
    // Five bits, two stop bits, odd parity, both kinds of flow control and 300 baud are each the
    // opposite of what store should write; CREAD and CLOCAL are set to show they survive.
    storage.c_cflag = CS5 | CSTOPB | PARENB | PARODD | CRTSCTS | CREAD | CLOCAL;
    storage.c_iflag = IXON | IXOFF | IGNPAR;
    ::cfsetispeed(&storage, B300);
    ::cfsetospeed(&storage, B300);
    return storage;
}

SerialLineSettings makeSettings(unsigned int rate, unsigned short charSize,
                                SerialLineSettings::Parity parity) {
    SerialLineSettings settings;
    settings.setBaudRate(rate);
    settings.setCharSize(charSize);
    settings.setParity(parity);
    return settings;
}

// One row: the inputs given to the settings, and the speed constant, CSIZE bits and parity flags
// that store should produce.
struct TermiosCase {
    unsigned int rate;
    unsigned short charSize;
    SerialLineSettings::Parity parity;
    speed_t speed;
    tcflag_t size;
    tcflag_t parityFlags;
};

class TermiosBuildTest : public ::testing::TestWithParam<TermiosCase> {};

TEST_P(TermiosBuildTest, StoreWritesRateSizeParityOneStopBitAndNoFlowControl) {
    const TermiosCase& c = GetParam();
    termios storage = usedTermios();
    std::string error;
    ASSERT_TRUE(makeSettings(c.rate, c.charSize, c.parity).store(storage, error)) << error;
    EXPECT_EQ(c.speed, ::cfgetospeed(&storage));
    EXPECT_EQ(c.speed, ::cfgetispeed(&storage));
    EXPECT_EQ(c.size, storage.c_cflag & CSIZE);
    EXPECT_EQ(c.parityFlags, storage.c_cflag & (PARENB | PARODD));
    // Parity is checked on input exactly when the line carries it.
    EXPECT_EQ(c.parityFlags != 0, (storage.c_iflag & INPCK) != 0);
    // Two stop bits and both flow controls come from usedTermios, so store must clear them.
    EXPECT_EQ(0u, storage.c_cflag & (CSTOPB | CRTSCTS));
    EXPECT_EQ(0u, storage.c_iflag & (IXON | IXOFF));
    // Fields the settings do not own stay as they were.
    EXPECT_EQ(tcflag_t(CREAD | CLOCAL), storage.c_cflag & (CREAD | CLOCAL));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TermiosBuildTest,
    ::testing::Values(TermiosCase{9600, 8, SerialLineSettings::Parity::None, B9600, CS8, 0},
                      TermiosCase{115200, 7, SerialLineSettings::Parity::Even, B115200, CS7, PARENB},
                      TermiosCase{1000000, 8, SerialLineSettings::Parity::Odd, B1000000, CS8,
                                  PARENB | PARODD},
                      TermiosCase{1500000, 6, SerialLineSettings::Parity::None, B1500000, CS6, 0},
                      TermiosCase{50, 5, SerialLineSettings::Parity::Even, B50, CS5, PARENB}));

TEST(SerialLineSettingsTest, OffersTheSystemsNamedRatesAndNothingElse) {
    const std::vector<unsigned int>& rates = SerialLineSettings::supportedBaudRates();
    // The list must be sorted, and each listed rate is then stored once to show the list and store
    // agree.
    EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
    for (unsigned int rate : {50u, 9600u, 115200u, 230400u, 460800u, 921600u, 1000000u, 4000000u}) {
        EXPECT_TRUE(SerialLineSettings::isSupportedBaudRate(rate)) << rate;
    }
    for (unsigned int rate : rates) {
        termios storage{};
        std::string error;
        EXPECT_TRUE(makeSettings(rate, 8, SerialLineSettings::Parity::None).store(storage, error)) << rate;
    }
    // Zero, rates between the named ones, and one just above the top named rate are all refused.
    for (unsigned int rate : {0u, 14400u, 250000u, 4000001u, 12345u}) {
        EXPECT_FALSE(SerialLineSettings::isSupportedBaudRate(rate)) << rate;
        termios storage = usedTermios();
        std::string error;
        EXPECT_FALSE(makeSettings(rate, 8, SerialLineSettings::Parity::None).store(storage, error)) << rate;
        EXPECT_EQ("Unable to set baudrate.", error);
        // A refused rate leaves the speed at the B300 from usedTermios, so a failed store does not
        // change it.
        EXPECT_EQ(speed_t(B300), ::cfgetospeed(&storage));
    }
}

TEST(SerialLineSettingsTest, CharacterSizesOutsideFiveToEightAreRefused) {
    // Values below five and above eight, including zero, are refused by both the check and store,
    // with the line-parameters message rather than the baudrate one.
    for (unsigned short bits : {0, 4, 9, 16}) {
        EXPECT_FALSE(SerialLineSettings::isSupportedCharSize(bits)) << bits;
        termios storage{};
        std::string error;
        EXPECT_FALSE(makeSettings(9600, bits, SerialLineSettings::Parity::None).store(storage, error))
            << bits;
        EXPECT_EQ("Unable to set line parameters.", error);
    }
}

TEST(SerialLineSettingsTest, ReadBackTellsWhichSettingTheDriverKept) {
    const SerialLineSettings sevenEven = makeSettings(115200, 7, SerialLineSettings::Parity::Even);
    termios applied = usedTermios();
    std::string error;
    ASSERT_TRUE(sevenEven.store(applied, error));
    EXPECT_TRUE(sevenEven.isCarriedBy(applied, error));

    // What a pseudo-terminal does with it: eight bits, no parity.
    termios forced = applied;
    // Clears the size bits and the parity enable and sets eight bits, so the read-back no longer
    // matches seven bits with even parity.
    forced.c_cflag = (forced.c_cflag & ~(CSIZE | PARENB)) | CS8;
    EXPECT_FALSE(sevenEven.isCarriedBy(forced, error));
    EXPECT_EQ("Unable to set line parameters.", error);

    termios slower = applied;
    ::cfsetospeed(&slower, B9600);
    EXPECT_FALSE(sevenEven.isCarriedBy(slower, error));
    EXPECT_EQ("Unable to set baudrate.", error);
}

// A pseudo-terminal of this process's own, without socat.
class OwnPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling terminal;
        // grantpt and unlockpt must both succeed before the slave named by ptsname can be opened.
        mMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(mMaster, 0);
        ASSERT_EQ(0, ::grantpt(mMaster));
        ASSERT_EQ(0, ::unlockpt(mMaster));
        mSlave = ::open(::ptsname(mMaster), O_RDWR | O_NOCTTY);
        ASSERT_GE(mSlave, 0);
    }
    void TearDown() override {
        ::close(mSlave);
        ::close(mMaster);
    }

    int mMaster = -1;
    int mSlave = -1;
};

TEST_F(OwnPtyTest, ApplyConfirmsWhatThePseudoTerminalTakesAndRefusesWhatItKeeps) {
    std::string error;
    ASSERT_TRUE(makeSettings(230400, 8, SerialLineSettings::Parity::None).applyTo(mSlave, error)) << error;
    termios applied{};
    ASSERT_EQ(0, ::tcgetattr(mSlave, &applied));
    EXPECT_EQ(speed_t(B230400), ::cfgetospeed(&applied));

    // The pseudo-terminal keeps eight bits and no parity, so seven bits or odd parity fail the
    // read-back with the line-parameters message.
    EXPECT_FALSE(makeSettings(230400, 7, SerialLineSettings::Parity::None).applyTo(mSlave, error));
    EXPECT_EQ("Unable to set line parameters.", error);
    EXPECT_FALSE(makeSettings(230400, 8, SerialLineSettings::Parity::Odd).applyTo(mSlave, error));
    EXPECT_EQ("Unable to set line parameters.", error);
}

}  // namespace
