#include "vuk/gdb/app/Program.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/chrono.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DownloadReport.h"
#include "LoadOutput.h"
#include "ProgressBar.h"
#include "vuk/gdb/download/DownloadPlan.h"
#include "vuk/gdb/download/ImageDownload.h"
#include "vuk/gdb/image/ElfParser.h"
#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/gdb/protocol/GdbClient.h"
#include "vuk/gdb/relay/Relay.h"
#include "vuk/gdb/run/TargetRunner.h"

namespace po = boost::program_options;

namespace {

typedef LoadOutput::ErrorClass ErrorClass;

const unsigned kStackPointer = 13;
const unsigned kProgramCounter = 15;
// A chunk's data, doubled by hexadecimal encoding, must fit in the largest reply the client reads.
const unsigned long kMaxChunkSize = 16384;

ErrorClass sessionClass(const GdbClient& client) {
    return client.brokeProtocol() ? ErrorClass::Protocol : ErrorClass::Connection;
}

// A failed step, followed by what ended the session when that was the cause;
// the session's end then decides the class.
bool failStep(LoadOutput& output, GdbClient& client, ErrorClass errorClass, std::ostream& stream,
              const std::string& message) {
    const std::string cause = client.getSessionError();
    if (cause.empty()) {
        return output.fail(errorClass, stream, message);
    }
    return output.fail(sessionClass(client), stream, message + " " + cause);
}

// A download's message already names what ended the session, if anything did.
bool failDownload(LoadOutput& output, GdbClient& client, ErrorClass errorClass, const std::string& message) {
    return output.fail(client.getSessionError().empty() ? errorClass : sessionClass(client), std::cout,
                       message);
}

// The loader only ever connects: a port or the listening keyword in the URL
// would pick another server than --port names, or open a listening socket.
// The socket transport splits its channel name at every colon, so an IPv6
// literal cannot reach it either.
std::string checkUrl(const std::string& url) {
    if (url.empty() || boost::algorithm::iequals(url, "server")) {
        return "--url must name the host of the GDB server; \"" + url +
               "\" would make the loader listen instead of connect.";
    }
    if (url.front() == '[' || std::count(url.begin(), url.end(), ':') > 1) {
        return "--url " + url +
               " is an IPv6 address, which the socket transport cannot reach; "
               "give an IPv4 address or a host name.";
    }
    if (url.find(':') != std::string::npos) {
        return "--url " + url + " carries a port; give the host alone and the port with --port.";
    }
    return std::string();
}

// Unsigned with automatic base (0x.. hexadecimal, 0.. octal, else decimal),
// leading blanks allowed, nothing after the number; reduced modulo 2^32.
bool parseAddress(const std::string& text, std::uint32_t& address) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 0);
    if (end == begin || *end != '\0' || errno == ERANGE) {
        return false;
    }
    address = static_cast<std::uint32_t>(value);
    return true;
}

// A number of bytes from 1 to kMaxChunkSize, or "auto".
bool parseChunkSize(const std::string& text, unsigned& bytes) {
    if (text == "auto") {
        bytes = ImageDownload::kAutoChunkSize;
        return true;
    }
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(text);
    bytes = static_cast<unsigned>(value);
    return value >= 1 && value <= kMaxChunkSize;
}

bool flag(const po::variables_map& options, const char* name) {
    return options.count(name) && options[name].as<bool>();
}

// On standard error while it is a terminal, unless asked to be quiet.
std::unique_ptr<ProgressBar> progressBar(const po::variables_map& options) {
    const unsigned columns = ProgressBar::terminalColumns(STDERR_FILENO);
    if (columns == 0 || flag(options, "quiet")) {
        return nullptr;
    }
    return std::unique_ptr<ProgressBar>(new ProgressBar(std::cerr, columns));
}

// The path in double quotes, with a double quote inside written as &" and an ampersand as &&.
std::string quotedPath(const std::string& path) {
    std::ostringstream out;
    out << std::quoted(path, '"', '&');
    return out.str();
}

// Checked before the target is touched: a FIFO or a directory would block or
// fail the run only after the target was reset.
std::string checkElfFile(const std::string& path) {
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    std::string reason;
    if (!boost::filesystem::exists(status)) {
        reason = "it does not exist";
    } else if (!boost::filesystem::is_regular_file(status)) {
        reason = "it is not a regular file";
    } else if (!std::ifstream(path, std::ios::binary)) {
        reason = "it cannot be read";
    } else {
        return std::string();
    }
    return "Unable to read the ELF file " + quotedPath(path) + ": " + reason + ".";
}

bool hasLoadableBytes(const FirmwareImage& image) {
    const FirmwareImage::ImageMap& blocks = image.getAllBlocks();
    return std::any_of(blocks.begin(), blocks.end(), [](const auto& block) { return !block.second.empty(); });
}

// The whole file is parsed and checked before connecting: a wrong file must
// not reset a running board. The parser holds a copy of every segment and
// goes before the download, so that a large image is not held twice.
std::unique_ptr<FirmwareImage> decodeElf(const std::string& path, LoadOutput& output) {
    ElfParser parser;
    if (!parser.load(boost::filesystem::path(path))) {
        output.fail(ErrorClass::Input, std::cout,
                    (boost::format("Unable to decode ELF. %1%.") % parser.getLastError()).str());
        return nullptr;
    }
    if (parser.getFileType() != ET_EXEC) {
        output.fail(ErrorClass::Input, std::cout,
                    "Unable to decode ELF. " + quotedPath(path) + " is not an executable (ELF type " +
                        std::to_string(parser.getFileType()) + "); link it first.");
        return nullptr;
    }
    std::unique_ptr<FirmwareImage> image(new FirmwareImage(parser));
    // An empty image would erase nothing, write nothing and report success
    // while the target keeps its old firmware.
    if (!hasLoadableBytes(*image)) {
        output.fail(ErrorClass::Input, std::cout,
                    "Nothing to load: " + quotedPath(path) + " has no loadable bytes.");
        return nullptr;
    }
    return image;
}

// Without a memory map from the server the whole image counts as RAM.
bool applyMemoryMap(GdbClient& client, FirmwareImage& image, LoadOutput& output, bool& found) {
    std::string memoryMap;
    found = client.readObject("memory-map", "", memoryMap);
    if (!found) {
        if (!client.getSessionError().empty()) {
            return failStep(output, client, ErrorClass::Target, output.out(), "Unable to obtain memory-map.");
        }
        output.out() << "Unable to obtain memory-map - assuming all RAM." << std::endl;
        return true;
    }
    if (!image.applyMemoryMap(memoryMap)) {
        return output.fail(ErrorClass::Target, std::cout,
                           (boost::format("Unable to set memory map. %1%.") % image.getLastError()).str());
    }
    return true;
}

// Loads SP and PC from the first two words of the vector table at `nvic`.
bool startFromVectorTable(GdbClient& client, const std::string& nvic, LoadOutput& output) {
    std::uint32_t base = 0;
    if (!parseAddress(nvic, base)) {
        return output.fail(ErrorClass::Input, std::cout, "Invalid value for nvic parameter");
    }
    output.out() << boost::format("NVIC configured to 0x%x") % base << std::endl;
    std::vector<std::uint32_t> words;
    if (!client.readMemory(base, 2, words) || words.size() != 2) {
        return failStep(output, client, ErrorClass::Target, std::cerr, "Unable to read NVIC data!");
    }
    output.out() << "NVIC offsets 0 and 1:" << std::endl;
    for (std::uint32_t word : words) {
        output.out() << boost::format("- 0x%x") % word << std::endl;
    }
    if (!client.writeRegister(kStackPointer, words[0])) {
        return failStep(output, client, ErrorClass::Target, std::cerr, "Unable to write SP!");
    }
    if (!client.writeRegister(kProgramCounter, words[1])) {
        return failStep(output, client, ErrorClass::Target, std::cerr, "Unable to write PC!");
    }
    return true;
}

// --run and what goes with it, checked before connecting; empty when fine.
std::string checkRunOptions(const po::variables_map& options, TargetRunner::Settings& settings) {
    const bool run = flag(options, "run");
    for (const char* name : {"timeout", "until", "host-dir"}) {
        if (options.count(name) && !run) {
            return std::string("--") + name + " needs --run.";
        }
    }
    if (flag(options, "continue-on-stop") && !run) {
        return "--continue-on-stop needs --run.";
    }
    if (options.count("timeout")) {
        const double seconds = options["timeout"].as<double>();
        if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
            return "--timeout must be a positive number of seconds.";
        }
        settings.timeoutSeconds = seconds;
    }
    if (options.count("until")) {
        try {
            settings.until = std::make_shared<std::regex>(options["until"].as<std::string>());
        } catch (const std::regex_error& e) {
            return "--until " + quotedPath(options["until"].as<std::string>()) +
                   " is not a valid regular expression: " + e.what();
        }
    }
    if (options.count("host-dir")) {
        settings.hostDirectory = options["host-dir"].as<std::string>();
        if (!boost::filesystem::is_directory(settings.hostDirectory)) {
            return "--host-dir " + quotedPath(settings.hostDirectory) + " is not a folder.";
        }
    }
    settings.continueOnStop = flag(options, "continue-on-stop");
    return std::string();
}

// Serves the target until it ends; its exit code becomes ours.
int runTarget(GdbClient& client, const TargetRunner::Settings& settings) {
    TargetRunner runner(client, settings, [](const std::string& text) { std::cerr << text << std::endl; });
    if (!runner.prepare()) {
        std::cerr << runner.getLastError() << std::endl;
        return TargetRunner::kFailureExit;
    }
    // The target's output comes through ::write; what was printed before goes first.
    std::cout << std::flush;
    setServerOutputHandler([&runner](const std::string& text) { runner.serverOutput(text); });
    const int status = runner.run();
    setServerOutputHandler(boost::function<void(const std::string&)>());
    return status;
}

// The options of one run, checked before anything is opened.
struct LoadSettings {
    std::string connection;
    bool littleEndian = true;
    int lauSize = 1;
    unsigned chunkSize = 0;
    std::string bin;
    bool plan = false;
    bool skipUnchanged = false;
    bool verify = false;
    bool run = false;
    TargetRunner::Settings runSettings;
};

bool checkOptions(const po::variables_map& options, LoadOutput& output, LoadSettings& settings) {
    settings.connection =
        (boost::format("%1%:%2%") % options["url"].as<std::string>() % options["port"].as<int>()).str();
    const std::string endian = options["endian"].as<std::string>();
    if (endian != "big" && endian != "little") {
        return output.fail(ErrorClass::Input, std::cout, "Invalid endianess.");
    }
    settings.littleEndian = endian == "little";
    settings.lauSize = options["lausize"].as<int>();
    if (settings.lauSize != 1 && settings.lauSize != 2) {
        return output.fail(ErrorClass::Input, std::cout, "Invalid LAU size.");
    }
    if (!parseChunkSize(options.count("chunk-size") ? options["chunk-size"].as<std::string>() : "32",
                        settings.chunkSize)) {
        return output.fail(ErrorClass::Input, std::cout, "Invalid chunk size.");
    }
    settings.plan = flag(options, "plan");
    settings.skipUnchanged = flag(options, "skip-unchanged");
    settings.verify = flag(options, "verify");
    settings.run = flag(options, "run");
    const std::string runProblem = checkRunOptions(options, settings.runSettings);
    if (!runProblem.empty()) {
        return output.fail(ErrorClass::Input, std::cerr, runProblem);
    }
    if (settings.run && settings.plan) {
        return output.fail(ErrorClass::Input, std::cerr,
                           "--run and --plan cannot go together: a plan starts nothing.");
    }
    if (settings.run && output.isJson()) {
        settings.runSettings.console.sink = [&output](int fd, const std::string& text) {
            output.targetOutput(fd, text);
        };
    }
    if (settings.plan && settings.verify) {
        return output.fail(ErrorClass::Input, std::cerr,
                           "--plan and --verify cannot go together: a plan writes nothing, so there is "
                           "nothing to verify.");
    }
    const std::string urlProblem = checkUrl(options["url"].as<std::string>());
    if (!urlProblem.empty()) {
        return output.fail(ErrorClass::Input, std::cerr, urlProblem);
    }
    // Without a path the options facility throws here, before anything is opened.
    settings.bin = options["bin"].as<std::string>();
    const std::string elfProblem = checkElfFile(settings.bin);
    return elfProblem.empty() || output.fail(ErrorClass::Input, std::cerr, elfProblem);
}

// Connects and, unless only a plan is asked for, restarts the target.
bool openSession(GdbClient& client, const po::variables_map& options, const LoadSettings& settings,
                 LoadOutput& output) {
    if (!connectClient(client, options)) {
        // A missing plug-in or a malformed server address, in the transport's words.
        if (!client.getLastError().empty()) {
            output.out() << client.getLastError() << "\n";
        }
        return output.fail(ErrorClass::Connection, std::cout, "Unable to connect.");
    }
    if (!settings.plan && !client.restart()) {
        return failStep(output, client, ErrorClass::Target, std::cout, "Unable to restart.");
    }
    std::string targetXml;
    if (!client.readObject("features", "target.xml", targetXml)) {
        output.out() << "Unable to obtain target.xml" << std::endl;
        if (!client.getSessionError().empty()) {
            return output.fail(sessionClass(client), std::cout, client.getSessionError());
        }
    }
    return true;
}

// What the server offers; "qCRC" is asked once over the image's first byte.
void reportFeatures(GdbClient& client, const FirmwareImage& image, bool memoryMap, LoadOutput& output) {
    std::uint32_t crc = 0;
    client.computeCrc(image.getAllBlocks().begin()->first, 1, crc);
    output.connected(
        LoadOutput::Features{client.getPacketSize(), client.hasCrc(), client.isNoAck(), memoryMap});
}

bool makePlan(ImageDownload& download, GdbClient& client, FirmwareImage& image, LoadOutput& output,
              DownloadPlan& plan) {
    if (!download.plan(image, plan)) {
        return failDownload(output, client, ErrorClass::Target,
                            "Unable to plan the load. " + download.getLastError());
    }
    if (!plan.isCompared()) {
        std::cerr << "The GDB server does not answer qCRC: everything is written." << std::endl;
    }
    return true;
}

// A reply the server sent unasked may have shifted every later one: success
// then rests on a read-back of the whole image, or is not reported at all.
bool checkReplies(GdbClient& client, bool verifying, LoadOutput& output) {
    if (client.checkReplies()) {
        return true;
    }
    const std::string problem =
        "The GDB server sent a packet that answers no request, so replies may have been taken for the wrong "
        "requests.";
    if (!client.getSessionError().empty()) {
        return failStep(output, client, ErrorClass::Protocol, std::cout, problem);
    }
    if (!verifying) {
        return output.fail(ErrorClass::Protocol, std::cout,
                           problem + " Load again, with --verify to check it.");
    }
    std::cerr << problem << " Verifying the whole image." << std::endl;
    return true;
}

// Reads the image back before anything starts the target.
bool verify(ImageDownload& download, GdbClient& client, FirmwareImage& image, DownloadReport& report,
            LoadOutput& output) {
    const bool same = download.verify(image);
    report.finish();
    std::uint64_t bytes = 0;
    for (const auto& block : image.getAllBlocks()) {
        bytes += block.second.size();
    }
    output.verified(same, bytes);
    if (!same) {
        return failDownload(output, client, ErrorClass::Verify, download.getLastError());
    }
    output.out() << "Verification passed." << std::endl;
    // The read-back's own replies must have been in step too.
    return client.checkReplies() ||
           failStep(output, client, ErrorClass::Protocol, std::cout,
                    "The GDB server sent a packet that answers no request during verification.");
}

// The totals of a load: skipped parts from the plan, when there is one.
LoadOutput::Totals totalsOf(const DownloadReport& report, const DownloadPlan& plan,
                            const FirmwareImage& image) {
    LoadOutput::Totals totals{report.written(),     plan.bytesToSkip(), plan.sectorsToErase(),
                              plan.sectorsToSkip(), report.seconds(),   ImageDownload::imageCrc(image)};
    return totals;
}

bool programTarget(const po::variables_map& options, LoadOutput& output, LoadOutput::Totals& totals,
                   int& runStatus) {
    LoadSettings settings;
    if (!checkOptions(options, output, settings)) {
        return false;
    }
    std::unique_ptr<FirmwareImage> decoded = decodeElf(settings.bin, output);
    if (!decoded) {
        return false;
    }
    FirmwareImage& image = *decoded;

    // Closed by its destructor on every way out, exceptions included.
    GdbClient client(settings.connection, settings.littleEndian, settings.lauSize);
    client.setConsoleHandler(
        [&output](const std::string& text) { output.out() << ">: " << text << std::flush; });
    bool memoryMap = false;
    if (!openSession(client, options, settings, output) ||
        !applyMemoryMap(client, image, output, memoryMap)) {
        return false;
    }
    if (output.isJson()) {
        reportFeatures(client, image, memoryMap, output);
    }
    ImageDownload download(client);
    download.setChunkSize(settings.chunkSize);
    DownloadPlan plan;
    if (settings.plan || settings.skipUnchanged) {
        if (!makePlan(download, client, image, output, plan)) {
            return false;
        }
        output.plan(plan, image.getLauWidthInBytes());
    }
    if (settings.plan) {
        // Nothing was written: the plan rests only on the replies being in step.
        if (!client.checkReplies()) {
            return failStep(
                output, client, ErrorClass::Protocol, std::cout,
                "The GDB server sent a packet that answers no request; the plan cannot be trusted.");
        }
        totals = LoadOutput::Totals{
            0, plan.bytesToSkip(), 0, plan.sectorsToSkip(), 0.0, ImageDownload::imageCrc(image)};
        client.close();
        return true;
    }

    if (!settings.skipUnchanged && !download.plan(image, plan, false)) {
        return output.fail(
            ErrorClass::Input, std::cout,
            "Unable to load binary " + quotedPath(settings.bin) + ". " + download.getLastError());
    }
    DownloadReport report(progressBar(options));
    download.setProgressHandler(
        [&report, &output](ImageDownload::Phase phase, std::uint64_t done, std::uint64_t total) {
            report.progress(phase, done, total);
            output.progress(phase, done, total);
        });
    unsigned entry = 0;
    const bool loaded =
        settings.skipUnchanged ? download.load(image, entry, plan) : download.load(image, entry);
    report.finish();
    if (!loaded) {
        return failDownload(
            output, client, ErrorClass::Target,
            "Unable to load binary " + quotedPath(settings.bin) + ". " + download.getLastError());
    }
    output.out() << boost::format("Entry address: 0x%x") % entry << std::endl;
    if (!checkReplies(client, settings.verify, output)) {
        return false;
    }
    if (settings.verify && !verify(download, client, image, report, output)) {
        return false;
    }
    if (options.count("nvic") && !startFromVectorTable(client, options["nvic"].as<std::string>(), output)) {
        return false;
    }
    if (settings.run) {
        output.out() << "Programming done." << std::endl;
        output.out() << report.summary() << std::endl;
        totals = totalsOf(report, plan, image);
        runStatus = runTarget(client, settings.runSettings);
        totals.exitCode = runStatus;
        client.close();
        return true;
    }
    if (!client.asyncCont()) {
        return failStep(output, client, ErrorClass::Target, std::cerr, "Unable to issue continue command!");
    }
    boost::this_thread::sleep_for(boost::chrono::seconds(1));
    output.out() << "Programming done." << std::endl;
    output.out() << report.summary() << std::endl;
    if (settings.skipUnchanged) {
        output.out() << boost::format("Skipped %1% unchanged bytes; erased %2% sectors, skipped %3%.") %
                            plan.bytesToSkip() % plan.sectorsToErase() % plan.sectorsToSkip()
                     << std::endl;
    }
    totals = totalsOf(report, plan, image);
    client.close();
    return true;
}

}  // namespace

int program(const po::variables_map& options) {
    LoadOutput output(flag(options, "json"));
    LoadOutput::Totals totals{0, 0, 0, 0, 0.0, 0};
    int runStatus = 0;
    bool ok = false;
    try {
        ok = programTarget(options, output, totals, runStatus);
    } catch (const std::exception& e) {
        output.fail(ErrorClass::Target, std::cerr, std::string("Exception: ") + e.what());
    } catch (...) {
        output.fail(ErrorClass::Target, std::cerr, "Exception of unknown type!");
    }
    output.result(ok, totals);
    return ok ? runStatus : 1;
}
