// vuk-gdb load with --skip-unchanged, --plan and --json, and a load that must
// not report success once a reply may have shifted: the real executable and
// socket plug-in against the simulated GDB server.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vuk/testing/common/ClosedPort.h"
#include "vuk/testing/common/ProgramRunner.h"
#include "vuk/testing/common/TemporaryDirectory.h"
#include "vuk/testing/elf/ElfBuilder.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
typedef std::pair<std::uint32_t, Bytes> Segment;

const std::uint16_t kArm = 40;
const std::uint32_t kSector = 0x4000;
const std::uint32_t kFlashBytes = 0x40000;
const std::uint32_t kRamBase = 0x20000000;

Bytes pseudoRandom(std::size_t count, std::uint32_t seed) {
    Bytes bytes(count);
    for (std::uint8_t& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

Bytes changedAt(Bytes bytes, std::size_t offset) {
    bytes[offset] ^= 0x5A;
    return bytes;
}

Bytes prefix(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// An ELF file of the given load segments in a folder of its own.
class ImageFile {
public:
    explicit ImageFile(const std::vector<Segment>& segments) : mPath(mDirectory.file("image.elf")) {
        ElfBuilder elf(kArm);
        for (const Segment& segment : segments) {
            elf.segment(segment.first, segment.second);
        }
        std::ofstream(mPath, std::ios::binary) << elf.entry(segments.front().first).build();
    }
    const std::string& path() const { return mPath; }

private:
    TemporaryDirectory mDirectory;
    std::string mPath;
};

ProgramRunner::Result load(const GdbServerSim& sim, const std::string& elf,
                           const std::vector<std::string>& extra) {
    std::vector<std::string> args{"load", elf, "--port", std::to_string(sim.port()), "--chunk-size", "auto"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ProgramRunner(VUK_GDB_PATH).timeout(std::chrono::seconds(60)).run(args);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::vector<std::string> packetsStartingWith(const GdbServerSim& sim, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& packet : sim.packets()) {
        if (startsWith(packet, prefix)) {
            found.push_back(packet);
        }
    }
    return found;
}

// Packets that change the target or start it.
std::vector<std::string> writingPackets(const GdbServerSim& sim) {
    std::vector<std::string> found;
    for (const std::string& packet : sim.packets()) {
        for (const char* prefix :
             {"vFlashErase", "vFlashWrite", "vFlashDone", "X", "M", "P", "G", "c", "R"}) {
            if (startsWith(packet, prefix)) {
                found.push_back(packet.substr(0, 24));
            }
        }
    }
    return found;
}

// Every line of standard output parsed as a JSON object with an "event"; the
// test fails at the first that is not.
std::vector<rapidjson::Document> jsonLines(const std::string& out) {
    std::vector<rapidjson::Document> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document document;
        document.Parse(line.c_str(), line.size());
        EXPECT_FALSE(document.HasParseError()) << line;
        EXPECT_TRUE(document.IsObject() && document.HasMember("event") && document["event"].IsString())
            << line;
        if (!document.HasParseError()) {
            lines.push_back(std::move(document));
        }
    }
    return lines;
}

std::vector<const rapidjson::Value*> events(const std::vector<rapidjson::Document>& lines,
                                            const std::string& name) {
    std::vector<const rapidjson::Value*> found;
    for (const rapidjson::Document& line : lines) {
        if (line.IsObject() && line.HasMember("event") && line["event"].IsString() &&
            line["event"].GetString() == name) {
            found.push_back(&line);
        }
    }
    return found;
}

// The one "result" event, which must be the last line.
const rapidjson::Value& resultOf(const std::vector<rapidjson::Document>& lines) {
    static const rapidjson::Value kNone;
    const std::vector<const rapidjson::Value*> results = events(lines, "result");
    EXPECT_EQ(results.size(), 1u);
    if (results.size() != 1 || results.front() != &lines.back()) {
        ADD_FAILURE() << "no single result at the end";
        return kNone;
    }
    return *results.front();
}

std::uint64_t number(const rapidjson::Value& object, const char* name) {
    return object.IsObject() && object.HasMember(name) && object[name].IsUint64() ? object[name].GetUint64()
                                                                                  : ~std::uint64_t{0};
}

Bytes memory(GdbServerSim& sim, std::uint32_t address, std::size_t bytes) {
    Bytes found;
    EXPECT_TRUE(sim.target().read(address, bytes, found));
    return found;
}

// ------------------------------------------------------------ skip-unchanged

struct SkipCase {
    const char* name;
    bool ram;
    // What the target holds before: written straight into its memory.
    std::vector<Segment> before;
    // The image loaded.
    std::vector<Segment> image;
    unsigned sectorsErased;
    // Unset: some piece of the size of a packet, which depends on escapes, is written.
    std::optional<std::uint64_t> bytesSkipped;
};

GdbSimOptions serverFor(const SkipCase& c) {
    GdbSimOptions options;
    if (c.ram) {
        options.memoryMap = false;
    }
    return options;
}

void prepare(GdbServerSim& sim, const SkipCase& c) {
    for (const Segment& segment : c.before) {
        ASSERT_TRUE(sim.target().write(segment.first, segment.second));
    }
}

class LoadSkip : public ::testing::TestWithParam<SkipCase> {};

// The plan sends nothing that writes; the load then does what the plan said,
// and leaves memory byte for byte as a full load of the same image does.
TEST_P(LoadSkip, PlanAndLoadAgreeAndMemoryEqualsAFullLoad) {
    const SkipCase& c = GetParam();
    const ImageFile elf(c.image);
    GdbServerSim sim(serverFor(c));
    sim.start();
    prepare(sim, c);
    ProgramRunner::Result plan = load(sim, elf.path(), {"--plan", "--skip-unchanged", "--json"});
    ASSERT_EQ(plan.exitCode, 0) << plan.out << plan.err;
    EXPECT_EQ(writingPackets(sim), std::vector<std::string>());
    const std::vector<rapidjson::Document> planLines = jsonLines(plan.out);
    ASSERT_EQ(events(planLines, "plan").size(), 1u);
    const rapidjson::Value& planned = *events(planLines, "plan").front();
    EXPECT_TRUE(resultOf(planLines)["ok"].GetBool());

    GdbServerSim full(serverFor(c));
    full.start();
    prepare(full, c);
    const std::size_t before = sim.packets().size();
    ProgramRunner::Result skip = load(sim, elf.path(), {"--skip-unchanged", "--json", "--verify"});
    ASSERT_EQ(skip.exitCode, 0) << skip.out << skip.err;
    ProgramRunner::Result reference = load(full, elf.path(), {});
    ASSERT_EQ(reference.exitCode, 0) << reference.out << reference.err;

    const std::vector<rapidjson::Document> lines = jsonLines(skip.out);
    const rapidjson::Value& result = resultOf(lines);
    ASSERT_TRUE(result.IsObject() && result["ok"].GetBool());
    if (c.bytesSkipped) {
        EXPECT_EQ(number(result, "bytesSkipped"), *c.bytesSkipped);
    } else {
        EXPECT_GT(number(result, "bytesWritten"), 0u);
        EXPECT_LT(number(result, "bytesWritten"), 0x1000u);
    }
    EXPECT_EQ(number(result, "bytesSkipped"), number(planned, "bytesToSkip"));
    EXPECT_EQ(number(result, "bytesWritten"), number(planned, "bytesToWrite"));
    const std::vector<std::string> all = sim.packets();
    const std::vector<std::string> loadPackets(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.ram) {
        EXPECT_EQ(number(planned, "sectorsToErase"), 0u);
        EXPECT_EQ(memory(sim, kRamBase, 0x10000), memory(full, kRamBase, 0x10000));
        return;
    }
    EXPECT_EQ(number(result, "sectorsErased"), c.sectorsErased);
    EXPECT_EQ(number(planned, "sectorsToErase"), c.sectorsErased);
    // One packet erases one run of neighbouring sectors: the erased lengths count the sectors.
    std::uint64_t erased = 0;
    for (const std::string& packet : loadPackets) {
        if (startsWith(packet, "vFlashErase:")) {
            erased += std::stoull(packet.substr(packet.find(',') + 1), nullptr, 16);
        }
    }
    EXPECT_EQ(erased, std::uint64_t{c.sectorsErased} * kSector);
    EXPECT_EQ(memory(sim, 0, kFlashBytes), memory(full, 0, kFlashBytes));
}

const Bytes kOld = pseudoRandom(40 * 1024, 7);
const Bytes kHalfSector = pseudoRandom(kSector / 2, 9);
const Bytes kOtherData = pseudoRandom(kSector, 11);
const Bytes kFirstOfTwo = pseudoRandom(0x1800, 13);
const Bytes kSecondOfTwo = pseudoRandom(0x1800, 15);

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSkip,
    ::testing::Values(
        SkipCase{"Unchanged", false, {{0, kOld}}, {{0, kOld}}, 0, kOld.size()},
        SkipCase{
            "OneByteChanged", false, {{0, kOld}}, {{0, changedAt(kOld, 0x4321)}}, 1, kOld.size() - kSector},
        // The third sector held 8 KiB and now holds 8 KiB more.
        SkipCase{"Grown", false, {{0, prefix(kOld, 0x6000)}}, {{0, kOld}}, 2, kSector},
        // The second sector keeps 8 KiB of what it held; the rest must become 0xFF.
        SkipCase{"Shrunk", false, {{0, kOld}}, {{0, prefix(kOld, 0x6000)}}, 1, kSector},
        // The image's half matches; the other half holds other data, which a full load erases.
        SkipCase{"HalfSectorOverOtherData",
                 false,
                 {{0x8000, kOtherData}, {0x8000, kHalfSector}},
                 {{0x8000, kHalfSector}},
                 1,
                 0},
        SkipCase{"HalfSectorOverErasedFlash",
                 false,
                 {{0x8000, kHalfSector}},
                 {{0x8000, kHalfSector}},
                 0,
                 kHalfSector.size()},
        // Two images in one sector: loading the second erases the first, as a full load does.
        SkipCase{"SecondImageInASharedSector", false, {{0, kFirstOfTwo}}, {{0x2000, kSecondOfTwo}}, 1, 0},
        SkipCase{"SameImageInASharedSectorAgain",
                 false,
                 {{0x2000, kSecondOfTwo}},
                 {{0x2000, kSecondOfTwo}},
                 0,
                 kSecondOfTwo.size()},
        SkipCase{"RamUnchanged",
                 true,
                 {{kRamBase, kHalfSector}},
                 {{kRamBase, kHalfSector}},
                 0,
                 kHalfSector.size()},
        // Pieces of the packet size: only the one holding the changed byte is written.
        SkipCase{"RamOneByteChanged",
                 true,
                 {{kRamBase, kOld}},
                 {{kRamBase, changedAt(kOld, 0x2345)}},
                 0,
                 std::nullopt}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return info.param.name; });

struct CrcReplyCase {
    const char* name;
    bool crc;
    std::string reply;  // a fixed reply to "qCRC"; empty: the server's own
};

class LoadSkipWithoutCrc : public ::testing::TestWithParam<CrcReplyCase> {};

// A server without "qCRC", or with replies that are no CRC, gets everything
// written, and is told once; nothing is taken for a match.
TEST_P(LoadSkipWithoutCrc, WritesEverything) {
    const CrcReplyCase& c = GetParam();
    const ImageFile elf({{0, kOld}});
    GdbSimOptions options;
    options.crc = c.crc;
    if (!c.reply.empty()) {
        options.faults.push_back({"qCRC", GdbSimFault::FixedReply, c.reply});
    }
    GdbServerSim sim(options);
    sim.start();
    ASSERT_TRUE(sim.target().write(0, kOld));
    ProgramRunner::Result r = load(sim, elf.path(), {"--skip-unchanged"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(packetsStartingWith(sim, "qCRC").size(), 1u);
    EXPECT_EQ(packetsStartingWith(sim, "vFlashErase").size(), 1u);
    EXPECT_NE(r.err.find("does not answer qCRC"), std::string::npos) << r.err;
    EXPECT_EQ(memory(sim, 0, kOld.size()), kOld);
}

INSTANTIATE_TEST_SUITE_P(Replies, LoadSkipWithoutCrc,
                         ::testing::Values(CrcReplyCase{"NotSupported", false, ""},
                                           CrcReplyCase{"Ok", true, "OK"}, CrcReplyCase{"Error", true, "E01"},
                                           CrcReplyCase{"ShortValue", true, "C1234"},
                                           CrcReplyCase{"LongValue", true, "C123456789"},
                                           CrcReplyCase{"NotHexadecimal", true, "Cxyz12345"}),
                         [](const ::testing::TestParamInfo<CrcReplyCase>& info) { return info.param.name; });

// --------------------------------------------------------- replies in step

struct StrayCase {
    const char* name;
    GdbSimFault::Action order;  // ExtraReply: before the next request; StrayAfterNext: after it
    bool verify;
    bool corrupt;
    int exitCode;
};

class LoadStray : public ::testing::TestWithParam<StrayCase> {};

// A server repeats "OK" after the erase reply and fails vFlashDone: the load
// never reports success on replies that may have shifted. With --verify (and
// a vFlashDone that succeeds, so that only the read-back decides) success
// rests on the read-back.
TEST_P(LoadStray, NoSuccessOnShiftedReplies) {
    const StrayCase& c = GetParam();
    const ImageFile elf({{0, prefix(kOld, 0x1000)}});
    GdbSimOptions options;
    options.faults.push_back({"vFlashErase", c.order, "OK"});
    if (!c.verify) {
        options.faults.push_back({"vFlashDone", GdbSimFault::ErrorReply});
    }
    if (c.corrupt) {
        options.corruptFlashByte = 0x123;
    }
    GdbServerSim sim(options);
    sim.start();
    std::vector<std::string> extra{"--json"};
    if (c.verify) {
        extra.push_back("--verify");
    }
    ProgramRunner::Result r = load(sim, elf.path(), extra);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.err.find("Programming done.") == std::string::npos, c.exitCode != 0) << r.err;
    EXPECT_EQ(packetsStartingWith(sim, "c").empty(), c.exitCode != 0);
    const std::vector<rapidjson::Document> lines = jsonLines(r.out);
    const rapidjson::Value& result = resultOf(lines);
    ASSERT_TRUE(result.IsObject());
    EXPECT_EQ(result["ok"].GetBool(), c.exitCode == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LoadStray,
    ::testing::Values(StrayCase{"BeforeTheNextRequest", GdbSimFault::ExtraReply, false, false, 1},
                      StrayCase{"AfterTheNextRequest", GdbSimFault::StrayAfterNext, false, false, 1},
                      StrayCase{"AfterTheNextRequestVerified", GdbSimFault::StrayAfterNext, true, false, 0},
                      StrayCase{"AfterTheNextRequestVerifiedMismatch", GdbSimFault::StrayAfterNext, true,
                                true, 1}),
    [](const ::testing::TestParamInfo<StrayCase>& info) { return info.param.name; });

// In no-ack mode a late reply to "R" would be taken for the target
// description's; the restart's own round trip takes it.
TEST(LoadStep, LateReplyToRestartIsTakenByTheRestart) {
    const ImageFile elf({{0, prefix(kOld, 0x1000)}});
    GdbSimOptions options;
    options.faults.push_back({"R", GdbSimFault::StrayAfterNext, ""});
    GdbServerSim sim(options);
    sim.start();
    ProgramRunner::Result r = load(sim, elf.path(), {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Unable to obtain target.xml"), std::string::npos) << r.out;
    EXPECT_EQ(memory(sim, 0, 0x1000), prefix(kOld, 0x1000));
}

// ------------------------------------------------------------- JSON results

struct FailureCase {
    const char* name;
    std::string errorClass;
    std::vector<std::string> extra;
};

class LoadJsonFailure : public ::testing::TestWithParam<FailureCase> {};

GdbSimOptions serverFailingAs(const std::string& errorClass) {
    GdbSimOptions options;
    if (errorClass == "protocol") {
        options.faults.push_back({"vFlashWrite", GdbSimFault::FixedReply, "Cxx"});
    } else if (errorClass == "target") {
        options.faults.push_back({"vFlashErase", GdbSimFault::ErrorReply});
    } else if (errorClass == "verify") {
        options.corruptFlashByte = 0x10;
    } else if (errorClass == "connection") {
        // Dies in the middle of the load.
        options.closeAfterPackets = 12;
    }
    return options;
}

// Every line is JSON, the last one the result with the error's class and the
// message the human output has; human text stays on standard error.
TEST_P(LoadJsonFailure, EndsWithOneResultCarryingTheClass) {
    const FailureCase& c = GetParam();
    const ImageFile elf({{0, prefix(kOld, 0x1000)}});
    GdbServerSim sim(serverFailingAs(c.errorClass));
    sim.start();
    std::vector<std::string> extra{"--json"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    ProgramRunner::Result r = load(sim, elf.path(), extra);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::vector<rapidjson::Document> lines = jsonLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    const rapidjson::Value& result = resultOf(lines);
    ASSERT_TRUE(result.IsObject() && result.HasMember("error")) << r.out;
    EXPECT_FALSE(result["ok"].GetBool());
    EXPECT_EQ(std::string(result["error"]["class"].GetString()), c.errorClass) << r.out;
    const std::string message = result["error"]["message"].GetString();
    EXPECT_FALSE(message.empty());
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Healthy exit."), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Classes, LoadJsonFailure,
                         ::testing::Values(FailureCase{"Input", "input", {"--plan", "--verify"}},
                                           FailureCase{"InputBadLauSize", "input", {"--lausize", "3"}},
                                           FailureCase{"InputUnknownOption", "input", {"--no-such-option"}},
                                           FailureCase{"Protocol", "protocol", {}},
                                           FailureCase{"Target", "target", {}},
                                           FailureCase{"Verify", "verify", {"--verify"}},
                                           FailureCase{"ServerDiesMidLoad", "connection", {}}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(LoadJson, NoServerIsAConnectionFailure) {
    const ImageFile elf({{0, prefix(kOld, 0x100)}});
    const ClosedPort closed;
    ProgramRunner::Result r =
        ProgramRunner(VUK_GDB_PATH)
            .timeout(std::chrono::seconds(60))
            .run({"load", elf.path(), "--port", std::to_string(closed.port()), "--json"});
    EXPECT_EQ(r.exitCode, 1);
    const std::vector<rapidjson::Document> lines = jsonLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    const rapidjson::Value& result = resultOf(lines);
    ASSERT_TRUE(result.IsObject() && result.HasMember("error"));
    EXPECT_EQ(std::string(result["error"]["class"].GetString()), "connection");
}

// A successful run: connected, progress (bounded), verify and the result, all JSON.
TEST(LoadJson, SuccessfulRunReportsEveryEvent) {
    const ImageFile elf({{0, kOld}});
    GdbServerSim sim;
    sim.start();
    ProgramRunner::Result r = load(sim, elf.path(), {"--json", "--verify", "--skip-unchanged"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<rapidjson::Document> lines = jsonLines(r.out);
    ASSERT_EQ(events(lines, "connected").size(), 1u);
    const rapidjson::Value& connected = *events(lines, "connected").front();
    EXPECT_EQ(number(connected, "packetSize"), 0x1000u);
    EXPECT_TRUE(connected["qCRC"].GetBool());
    EXPECT_TRUE(connected["noAck"].GetBool());
    EXPECT_TRUE(connected["memoryMap"].GetBool());
    EXPECT_EQ(events(lines, "plan").size(), 1u);
    EXPECT_FALSE(events(lines, "progress").empty());
    ASSERT_EQ(events(lines, "verify").size(), 1u);
    EXPECT_TRUE((*events(lines, "verify").front())["ok"].GetBool());
    const rapidjson::Value& result = resultOf(lines);
    ASSERT_TRUE(result.IsObject());
    EXPECT_TRUE(result["ok"].GetBool());
    EXPECT_EQ(number(result, "bytesWritten"), kOld.size());
    EXPECT_EQ(number(result, "sectorsErased"), 3u);
    EXPECT_TRUE(result["imageCrc"].IsString());
    EXPECT_NE(r.err.find("Programming done."), std::string::npos);
}

// A path that is not UTF-8 still makes valid JSON.
TEST(LoadJson, MessagesWithBytesThatAreNotUtf8StayValidJson) {
    const TemporaryDirectory directory;
    const std::string path = directory.file("image-\xff\xfe.elf");
    GdbServerSim sim;
    sim.start();
    ProgramRunner::Result r = load(sim, path, {"--json"});
    EXPECT_EQ(r.exitCode, 1);
    const std::vector<rapidjson::Document> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(std::string(resultOf(lines)["error"]["class"].GetString()), "input");
    EXPECT_EQ(sim.connectionCount(), 0u);
}

// ------------------------------------------------------------- bad input

// An object file not yet linked, and --plan with --verify, are refused before connecting.
TEST(LoadInput, RefusedBeforeTheServerIsTouched) {
    const TemporaryDirectory directory;
    const std::string object = directory.file("object.o");
    std::string elf = ElfBuilder(kArm).entry(0).segment(0, prefix(kOld, 64)).build();
    elf[16] = 1;  // e_type ET_REL
    std::ofstream(object, std::ios::binary) << elf;
    const ImageFile image({{0, prefix(kOld, 64)}});
    GdbServerSim sim;
    sim.start();
    ProgramRunner::Result relocatable = load(sim, object, {});
    EXPECT_EQ(relocatable.exitCode, 1);
    EXPECT_NE(relocatable.out.find("is not an executable"), std::string::npos) << relocatable.out;
    ProgramRunner::Result both = load(sim, image.path(), {"--plan", "--verify"});
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_NE(both.err.find("--plan and --verify"), std::string::npos) << both.err;
    EXPECT_EQ(sim.connectionCount(), 0u);
}

// The human plan: one line a sector and the totals, then no load.
TEST(LoadPlan, HumanPlanListsEachSector) {
    const ImageFile elf({{0, changedAt(kOld, 0x4321)}});
    GdbServerSim sim;
    sim.start();
    ASSERT_TRUE(sim.target().write(0, kOld));
    ProgramRunner::Result r = load(sim, elf.path(), {"--plan"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Plan: skip            flash 0x00000000-0x00003fff"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Plan: erase and write flash 0x00004000-0x00007fff"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Plan: write 16384 bytes, skip 24576 bytes; erase 1 sectors, skip 2 sectors."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(writingPackets(sim), std::vector<std::string>());
}

}  // namespace
