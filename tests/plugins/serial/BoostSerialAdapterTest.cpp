/*
 * Tests the serial plug-in, loaded once as a shared library, against pseudo-terminal pairs that
 * socat makes: an adapter opens device A and the test plays the far end through a raw terminal on
 * device B. Besides the exported functions and the device listing, the cases check volume both
 * ways, the bounded receive and send buffers, line settings as stty reports them, why an open
 * fails, exclusive use of a device and reopening. The last case stops and restarts the pair: the
 * loss must be reported once, the I/O thread must idle between retries, which is read from /proc,
 * and the link must come back at its rate.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/process/search_path.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vuk/testing/adapter/AdapterProbe.h"
#include "vuk/testing/common/ProgramRunner.h"
#include "vuk/testing/serial/RawTerminal.h"
#include "vuk/testing/serial/SerialPluginLibrary.h"
#include "vuk/testing/serial/SocatPtyPair.h"

namespace {

typedef std::chrono::steady_clock Clock;
// Generous, so a loaded machine does not fail the far end's reads and writes.
const std::chrono::seconds kPeerTimeout(60);
// What the adapter holds for its reader before it leaves bytes in the device.
const int kReceiveCapacity = 128 * 1024;

// Loaded once; adapters must all be gone before it is unloaded.
const SerialPluginLibrary& plugin() {
    // A function-local static is loaded on first use and unloaded at program exit, after every
    // test's adapters are gone.
    static const SerialPluginLibrary library(VUK_BOOST_SERIAL_PLUGIN);
    return library;
}

std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// Every byte value, control characters included, in an order that does not repeat soon.
std::string pattern(std::size_t size, unsigned int seed) {
    // Example with seed 1: i = 0 gives 1; i = 251 gives 1757 + 1 + 1 = 1759, and 1759 & 0xff =
    // 223. The i / 251 term shifts the cycle of i * 7 after each 251 bytes.
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
    }
    return data;
}

std::string errorText(SerialAdapter& adapter) {
    std::string text;
    int detail = -1;
    // Code 0 is passed whatever the adapter holds, and the call must set detail to 0.
    adapter.getErrorDescription(0, text, &detail);
    EXPECT_EQ(0, detail);
    return text;
}

// What the terminal driver holds for the device, as stty shows it.
std::string stty(const std::string& device) {
    // stty -F device -a prints all settings; a non-zero exit fails the test and shows stty's error
    // output.
    const ProgramRunner::Result result =
        ProgramRunner(boost::process::search_path("stty").string()).run({"-F", device, "-a"});
    EXPECT_EQ(0, result.exitCode) << result.err;
    return result.out;
}

std::string speedOf(const std::string& device) {
    std::istringstream lines(stty(device));
    std::string word;
    // stty -a starts with "speed 9600 baud; ...", so the second word is the rate.
    lines >> word >> word;
    return word;
}

// CPU time the plug-in's I/O threads have used, from /proc; -1 if there is none.
double ioThreadCpuSeconds() {
    double ticks = -1;
    // Sums the CPU time of every thread named like the plug-in's I/O thread; ticks stays -1 when
    // none is found.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "AsyncSerial IoS") {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // Fields after the parenthesised name, from the state (field 3) on.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> values{std::istream_iterator<std::string>(fields),
                                        std::istream_iterator<std::string>()};
        // values starts at field 3, so indexes 11 and 12 are fields 14 and 15, user and system
        // time in clock ticks. The first thread found lifts ticks from -1 to 0 before adding.
        ticks = std::max(ticks, 0.0) + std::stod(values.at(11)) + std::stod(values.at(12));
    }
    // Ticks to seconds: 250 ticks at 100 per second are 2.5 s.
    return ticks < 0 ? ticks : ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Records the plug-in's log lines while alive.
class LogRecorder {
public:
    LogRecorder() {
        // The lock lets lines arrive from any thread while has() reads them.
        plugin().setLogger([this](LoggingProvider::SeverityLevel, std::string text, std::string) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(text);
        });
    }
    // An empty sink replaces the callback, so the plug-in no longer calls into this object once it
    // is gone.
    ~LogRecorder() { plugin().setLogger(LogSink()); }

    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::find(mLines.begin(), mLines.end(), line) != mLines.end();
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

TEST(BoostSerialPluginTest, ExportsTheSixFunctionsAndNothingElse) {
    // Sorted first, since only the set of names matters, not nm's order.
    std::vector<std::string> symbols = plugin().exportedSymbols();
    std::sort(symbols.begin(), symbols.end());
    const std::vector<std::string> expected{"VukDllLog",           "createSerialAdapterInstance",
                                            "getFirstChannelName", "getNextChannelName",
                                            "getVersion",          "setLogger"};
    EXPECT_EQ(expected, symbols);
    // The interface version this plug-in reports.
    EXPECT_EQ(256, plugin().getVersion());
}

TEST(BoostSerialPluginTest, ListsEachPresentDeviceOnceStableNamesFirst) {
    std::vector<std::string> names;
    std::string name;
    // The cap ends the loop if the listing never ends.
    for (int more = plugin().getFirstChannelName(name); more == 1 && names.size() < 4096;
         more = plugin().getNextChannelName(name)) {
        names.push_back(name);
    }
    // After the last name, the listing stays ended.
    EXPECT_EQ(0, plugin().getNextChannelName(name));
    EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size());
    const auto firstOther = std::find_if(names.begin(), names.end(), [](const std::string& entry) {
        return entry.rfind("/dev/serial/by-id/", 0) != 0;
    });
    for (auto entry = names.begin(); entry != names.end(); ++entry) {
        EXPECT_TRUE(std::filesystem::exists(*entry)) << *entry;
        // Being before firstOther must match being a by-id name: [by-id/a, ttyS0] passes, [ttyS0,
        // by-id/a] fails at both entries.
        EXPECT_EQ(entry < firstOther, entry->rfind("/dev/serial/by-id/", 0) == 0) << *entry;
    }
}

TEST(BoostSerialPluginTest, FixedAnswersOfTheInterface) {
    // The device need not exist; the adapter is never opened.
    std::shared_ptr<SerialAdapter> adapter = plugin().createAdapter("/dev/ttyUSB7");
    EXPECT_EQ("/dev/ttyUSB7", adapter->getName());
    std::vector<char> data{'k'};
    EXPECT_FALSE(adapter->getSent(data, 10, 0));
    EXPECT_EQ(0, adapter->getErrorCode());
    EXPECT_EQ(0, adapter->getState());
    EXPECT_EQ("", errorText(*adapter));
    // Closed: refused at once, whatever the time-out.
    const Clock::time_point start = Clock::now();
    // Closed: refused at once, and data keeps its one byte.
    EXPECT_FALSE(adapter->getReceived(data, 4, 60000));
    EXPECT_LT(AdapterProbe::msSince(start), 30000);
    EXPECT_EQ(1u, data.size());
    EXPECT_FALSE(adapter->send(bytes("x")));
    adapter->close();
}

class SetParameterTest : public ::testing::TestWithParam<AdapterProbe::ParameterCase> {};

TEST_P(SetParameterTest, OnlyAPositiveConnectTimeoutIsAccepted) {
    // The cases come from AdapterProbe::connectTimeoutCases; each adapter is fresh.
    EXPECT_EQ(GetParam().accepted,
              plugin().createAdapter("/dev/ttyUSB7")->setParameter(GetParam().name, GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(Values, SetParameterTest, ::testing::ValuesIn(AdapterProbe::connectTimeoutCases()));

// One adapter on device A of a socat pair; the test is the far end at B.
class PtyAdapterTest : public ::testing::Test {
protected:
    // mPair is declared before mAdapter, so the pseudo-terminals exist before the adapter is made
    // on device A.
    PtyAdapterTest() : mAdapter(plugin().createAdapter(mPair.deviceA())) {}

    void openBoth() {
        ASSERT_TRUE(mAdapter->open()) << errorText(*mAdapter);
        // The far end opens only after the adapter has.
        mPeer.reset(new RawTerminal(mPair.deviceB()));
    }

    // Receives at the adapter what the far end sends, and the other way round.
    void expectTraffic(const std::string& inbound, const std::string& outbound) {
        ASSERT_TRUE(mPeer->writeAll(inbound, kPeerTimeout));
        EXPECT_EQ(inbound, AdapterProbe::receiveExactly(*mAdapter, inbound.size()));
        ASSERT_TRUE(mAdapter->send(bytes(outbound)));
        EXPECT_EQ(outbound, mPeer->read(outbound.size(), kPeerTimeout));
    }

    SocatPtyPair mPair;
    std::shared_ptr<SerialAdapter> mAdapter;
    std::unique_ptr<RawTerminal> mPeer;
};

TEST_F(PtyAdapterTest, BytesFlowBothWaysInVolumeByteForByte) {
    openBoth();
    // 4 MiB each way; the adapter sends 64 pieces of 65536 bytes, which exactly cover it.
    const std::size_t size = 4 << 20;
    const std::string inbound = pattern(size, 1);
    const std::string outbound = pattern(size, 2);
    std::string receivedAtPeer;
    bool peerWrote = false;
    // All four flows run at once, so no buffer fills while its reader waits on another flow.
    std::thread peerWriter([&] { peerWrote = mPeer->writeAll(inbound, kPeerTimeout); });
    std::thread peerReader([&] { receivedAtPeer = mPeer->read(size, kPeerTimeout); });
    std::thread adapterWriter([&] {
        for (std::size_t offset = 0; offset < size; offset += 65536) {
            ASSERT_TRUE(mAdapter->send(
                std::vector<char>(outbound.begin() + offset, outbound.begin() + offset + 65536)));
        }
    });
    const std::string receivedAtAdapter = AdapterProbe::receiveExactly(*mAdapter, size, kPeerTimeout);
    adapterWriter.join();
    peerReader.join();
    peerWriter.join();
    EXPECT_TRUE(peerWrote);
    EXPECT_TRUE(inbound == receivedAtAdapter) << receivedAtAdapter.size() << " of " << size << " bytes";
    EXPECT_TRUE(outbound == receivedAtPeer) << receivedAtPeer.size() << " of " << size << " bytes";
}

TEST_F(PtyAdapterTest, TakesAtMostTheMaximumOldestFirstAndAppends) {
    openBoth();
    ASSERT_TRUE(mPeer->writeAll("0123456789", kPeerTimeout));
    AdapterProbe::expectTakesAtMostTheMaximumOldestFirst(*mAdapter);
}

TEST_F(PtyAdapterTest, FullBufferPausesReadingAndLosesNothing) {
    openBoth();
    const std::string burst = pattern(1 << 20, 3);
    bool peerWrote = false;
    std::thread peerWriter([&] { peerWrote = mPeer->writeAll(burst, kPeerTimeout); });
    // Full: the rest waits in the device until the reader makes room.
    ASSERT_TRUE(AdapterProbe::waitForBuffered(*mAdapter, kReceiveCapacity));
    const std::string all = AdapterProbe::receiveExactly(*mAdapter, burst.size(), kPeerTimeout);
    peerWriter.join();
    EXPECT_TRUE(peerWrote);
    EXPECT_TRUE(burst == all) << all.size();
}

// A peer that does not read: sends are taken up to a bound, then refused
// whole, and every byte taken arrives once the peer reads.
TEST_F(PtyAdapterTest, SendsAreRefusedOnceTooMuchWaitsForAPeerThatDoesNotRead) {
    openBoth();
    // Pieces of 1 MiB, at most 256 of them: refusal must come before the limit but not before 32
    // MiB have been taken.
    const std::size_t piece = 1 << 20;
    const std::size_t limit = 256;
    std::size_t accepted = 0;
    while (accepted < limit &&
           mAdapter->send(std::vector<char>(piece, static_cast<char>('a' + accepted % 26)))) {
        ++accepted;
    }
    ASSERT_LT(accepted, limit) << "sends were never refused";
    EXPECT_GE(accepted, 32u);
    std::string expected;
    for (std::size_t i = 0; i < accepted; ++i) {
        expected.append(piece, static_cast<char>('a' + i % 26));
    }
    const std::string arrived = mPeer->read(expected.size(), kPeerTimeout);
    EXPECT_TRUE(expected == arrived) << arrived.size() << " of " << expected.size() << " bytes";
    // The link still works once everything taken has arrived.
    expectTraffic("in", "taken again");
}

TEST_F(PtyAdapterTest, LineSettingsReachTheDevice) {
    ASSERT_TRUE(mAdapter->setParameters(115200, 8, 0, SerialAdapter::ParityNone));
    openBoth();
    const std::string settings = stty(mPair.deviceA());
    std::istringstream words(settings);
    // Every word of stty's output goes into a set, so each flag is found wherever it stands.
    const std::set<std::string> flags{std::istream_iterator<std::string>(words),
                                      std::istream_iterator<std::string>()};
    EXPECT_EQ("115200", speedOf(mPair.deviceA()));
    for (const char* flag :
         {"cs8", "-parenb", "-cstopb", "-crtscts", "-ixon", "-ixoff", "-icanon", "-echo"}) {
        // A leading '-' means the setting is off.
        EXPECT_EQ(1u, flags.count(flag)) << flag << " in " << settings;
    }
}

TEST_F(PtyAdapterTest, RateChangesOnAnOpenDeviceAtOnceAndARefusedRateKeepsIt) {
    openBoth();
    // The device opens at 9600 when no rate was set.
    EXPECT_EQ("9600", speedOf(mPair.deviceA()));
    EXPECT_TRUE(mAdapter->setBaudRate(1000000));
    EXPECT_EQ("1000000", speedOf(mPair.deviceA()));
    // 14400 is refused, and the device keeps 1000000.
    EXPECT_FALSE(mAdapter->setBaudRate(14400));
    EXPECT_EQ("Unable to set baudrate.", errorText(*mAdapter));
    EXPECT_EQ("1000000", speedOf(mPair.deviceA()));
    // On an open device setParameters is refused, yet the link keeps working.
    EXPECT_FALSE(mAdapter->setParameters(115200, 8, 0, SerialAdapter::ParityNone));
    expectTraffic("still", "open");
}

struct RateCase {
    std::vector<unsigned int> rates;
    std::vector<bool> accepted;
    const char* speed;
};

class RateBeforeOpenTest : public PtyAdapterTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateBeforeOpenTest, TheLastAcceptedRateOpensTheDevice) {
    const RateCase& c = GetParam();
    for (std::size_t i = 0; i < c.rates.size(); ++i) {
        // Each rate's result is checked in turn, and each refusal leaves its error text.
        EXPECT_EQ(c.accepted[i], mAdapter->setBaudRate(c.rates[i])) << c.rates[i];
        if (!c.accepted[i]) {
            EXPECT_EQ("Unable to set baudrate.", errorText(*mAdapter));
        }
    }
    openBoth();
    EXPECT_EQ(c.speed, speedOf(mPair.deviceA()));
}

// The last accepted rate wins; when none is accepted, as with 250000 or 0, the device opens at
// 9600.
INSTANTIATE_TEST_SUITE_P(Rates, RateBeforeOpenTest,
                         ::testing::Values(RateCase{{115200}, {true}, "115200"},
                                           RateCase{{1000000}, {true}, "1000000"},
                                           RateCase{{115200, 14400}, {true, false}, "115200"},
                                           RateCase{{250000}, {false}, "9600"},
                                           RateCase{{0}, {false}, "9600"}));

struct LineCase {
    unsigned int rate;
    unsigned short charSize;
    int parity;
    bool accepted;
    bool opens;
    const char* error;
};

class LineParametersTest : public PtyAdapterTest, public ::testing::WithParamInterface<LineCase> {};

// A refused setParameters keeps the default of 9600, so the device still opens; settings that
// setParameters takes but the device refuses make open fail. A parity of 7, outside the named
// values, is accepted and opens like ParityNone.
TEST_P(LineParametersTest, AreAppliedAtOpenOrRefused) {
    const LineCase& c = GetParam();
    // The open must finish in under 10 s although it could retry for 20 s.
    ASSERT_TRUE(mAdapter->setParameter("connect_timeout_ms", "20000"));
    EXPECT_EQ(c.accepted, mAdapter->setParameters(c.rate, c.charSize, 0,
                                                  static_cast<SerialAdapter::SerialAdapterParity>(c.parity)));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(c.opens, mAdapter->open());
    // A device that refuses the settings refuses them on every try.
    EXPECT_LT(AdapterProbe::msSince(start), 10000);
    EXPECT_EQ(c.error, errorText(*mAdapter));
    if (c.opens) {
        // The device runs at 19200 only if setParameters took it.
        EXPECT_EQ(c.accepted ? "19200" : "9600", speedOf(mPair.deviceA()));
    }
}

// Pseudo-terminals keep eight bits and no parity whatever they are asked for.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineParametersTest,
    ::testing::Values(
        LineCase{19200, 8, SerialAdapter::ParityNone, true, true, ""}, LineCase{19200, 8, 7, true, true, ""},
        LineCase{19200, 7, SerialAdapter::ParityNone, true, false, "Unable to set line parameters."},
        LineCase{19200, 8, SerialAdapter::ParityEven, true, false, "Unable to set line parameters."},
        LineCase{19200, 8, SerialAdapter::ParityOdd, true, false, "Unable to set line parameters."},
        LineCase{19200, 9, SerialAdapter::ParityNone, false, true, "Unable to set line parameters."},
        LineCase{14400, 8, SerialAdapter::ParityNone, false, true, "Unable to set baudrate."}));

struct OpenFailure {
    const char* what;
    const char* message;
};

class OpenFailureTest : public PtyAdapterTest, public ::testing::WithParamInterface<OpenFailure> {
protected:
    // A path that fails the way the case names; busy: held by another adapter.
    std::string pathFor(const std::string& what) {
        // Returns a path that fails in the way the case names.
        if (what == "missing") {
            return mPair.deviceA() + "-missing";
        }
        if (what == "nul") {
            // The length is given, since "\0-other" as a C string would end at the NUL and add
            // nothing.
            return mPair.deviceA() + std::string("\0-other", 7);
        }
        if (what == "busy") {
            // The fixture adapter holds the device, and its canonical path reaches it by another
            // spelling.
            openBoth();
            return std::filesystem::canonical(mPair.deviceA()).string();
        }
        // Refused to root too.
        return "/proc/sys/kernel/ostype";
    }
};

// The cause comes at once, not after the connect time-out.
TEST_P(OpenFailureTest, SaysWhyAtOnce) {
    std::shared_ptr<SerialAdapter> failing = plugin().createAdapter(pathFor(GetParam().what));
    ASSERT_TRUE(failing->setParameter("connect_timeout_ms", "60000"));
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(failing->open());
    // The time-out is 60 s, so ending in under 30 s shows the cause was reported without waiting.
    EXPECT_LT(AdapterProbe::msSince(start), 30000);
    EXPECT_EQ(GetParam().message, errorText(*failing));
    // A failed open leaves sends refused.
    EXPECT_FALSE(failing->send(bytes("x")));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, OpenFailureTest,
    ::testing::Values(OpenFailure{"missing", "Unable to open port: no such device."},
                      OpenFailure{"denied", "Unable to open port: permission denied."},
                      OpenFailure{"busy", "Unable to open port: busy (in use by another program)."},
                      OpenFailure{"nul", "Unable to open port: the name holds a NUL character."}));

// Whether the terminal driver keeps further opens out (root excepted).
bool heldExclusively(const std::string& device) {
    // Opened non-blocking and without becoming the controlling terminal; TIOCGEXCL reads whether
    // exclusive use is set on the device.
    const int descriptor = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(descriptor, 0) << device;
    int locked = -1;
    EXPECT_EQ(0, ::ioctl(descriptor, TIOCGEXCL, &locked));
    ::close(descriptor);
    return locked == 1;
}

TEST_F(PtyAdapterTest, ADeviceIsOpenedByOneAdapterAndOneProgramAtATime) {
    openBoth();
    EXPECT_TRUE(heldExclusively(mPair.deviceA()));
    const std::string resolved = std::filesystem::canonical(mPair.deviceA()).string();
    // A second adapter on the same path is refused while the first holds the device.
    std::shared_ptr<SerialAdapter> second = plugin().createAdapter(mPair.deviceA());
    EXPECT_FALSE(second->open());
    mAdapter->close();
    EXPECT_FALSE(heldExclusively(mPair.deviceA()));
    // After close, the device is free again, even under its canonical path.
    std::shared_ptr<SerialAdapter> next = plugin().createAdapter(resolved);
    EXPECT_TRUE(next->open());
}

TEST_F(PtyAdapterTest, ReopensAfterCloseWithAnEmptyBuffer) {
    openBoth();
    ASSERT_TRUE(mPeer->writeAll("stale", kPeerTimeout));
    ASSERT_TRUE(AdapterProbe::waitForBuffered(*mAdapter, 5));
    mAdapter->close();
    // Closing drops the five buffered bytes.
    EXPECT_EQ(0, mAdapter->numReceivedCharsAvailable());
    EXPECT_FALSE(mAdapter->send(bytes("x")));
    ASSERT_TRUE(mAdapter->open());
    // Opening an adapter that is already open fails.
    EXPECT_FALSE(mAdapter->open());
    EXPECT_EQ(0, mAdapter->numReceivedCharsAvailable());
    expectTraffic("fresh", "reply");
}

TEST_F(PtyAdapterTest, ALostDeviceIsReportedOnceAndReconnectedWithoutSpinning) {
    LogRecorder log;
    ASSERT_TRUE(mAdapter->setBaudRate(115200));
    openBoth();
    expectTraffic("before", "loss");

    mPeer.reset();
    mPair.stop();
    std::vector<char> data;
    // The loss arrives as one call that succeeds with no data, within 10 s.
    EXPECT_TRUE(mAdapter->getReceived(data, 1, 10000));
    EXPECT_TRUE(data.empty());
    // One event per loss: the next call waits again.
    EXPECT_FALSE(mAdapter->getReceived(data, 1, 50));
    EXPECT_FALSE(mAdapter->send(bytes("into the void")));
    EXPECT_TRUE(log.has("Serial device lost: " + mPair.deviceA()));

    // Retrying to open a device that is gone must leave the thread idle.
    const double cpuBefore = ioThreadCpuSeconds();
    ASSERT_GE(cpuBefore, 0);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double share = (ioThreadCpuSeconds() - cpuBefore) / (AdapterProbe::msSince(start) / 1000.0);
    EXPECT_LT(share, 0.05) << "the I/O thread used " << share * 100 << " % of a core";

    mPair.start();
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    // An empty send is accepted only once the device is open again; it is polled every 5 ms for up
    // to 10 s.
    while (!mAdapter->send(std::vector<char>()) && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(mAdapter->send(std::vector<char>()));
    EXPECT_TRUE(log.has("Serial device reconnected: " + mPair.deviceA()));
    // The reconnected device keeps the rate set before the loss.
    EXPECT_EQ("115200", speedOf(mPair.deviceA()));
    // The old far end went with the pair, so a new one opens device B.
    mPeer.reset(new RawTerminal(mPair.deviceB()));
    expectTraffic("after", "reconnect");
}

}  // namespace
