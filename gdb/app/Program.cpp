#include "vuk/gdb/app/Program.h"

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
#include "ProgressBar.h"
#include "vuk/gdb/image/ElfParser.h"
#include "vuk/gdb/image/FirmwareImage.h"
#include "vuk/gdb/protocol/GdbClient.h"
#include "vuk/gdb/relay/Relay.h"
#include "vuk/gdb/run/TargetRunner.h"

namespace po = boost::program_options;

namespace {

const unsigned kStackPointer = 13;
const unsigned kProgramCounter = 15;
// A chunk's data, doubled by hexadecimal encoding, must fit in the largest reply the client reads.
const unsigned long kMaxChunkSize = 16384;

bool fail(std::ostream& stream, const std::string& message) {
    stream << message << std::endl;
    return false;
}

// A failed step, followed by what ended the session when that was the cause.
bool failStep(GdbClient& client, std::ostream& stream, const std::string& message) {
    const std::string cause = client.getSessionError();
    return fail(stream, cause.empty() ? message : message + " " + cause);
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
        bytes = GdbClient::kAutoChunkSize;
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

// Reads the image back before anything starts the target.
bool verify(GdbClient& client, FirmwareImage& image, DownloadReport& report) {
    const bool same = client.verifyBinary(image);
    report.finish();
    if (!same) {
        return fail(std::cout, client.getLastError());
    }
    std::cout << "Verification passed." << std::endl;
    return true;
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

// The parser holds a copy of every segment: it goes before the download, so
// that a large image is not held twice more than needed.
std::unique_ptr<FirmwareImage> decodeElf(const std::string& path) {
    ElfParser parser;
    if (!parser.load(boost::filesystem::path(path))) {
        fail(std::cout, (boost::format("Unable to decode ELF. %1%.") % parser.getLastError()).str());
        return nullptr;
    }
    return std::unique_ptr<FirmwareImage>(new FirmwareImage(parser));
}

bool hasLoadableBytes(const FirmwareImage& image) {
    const FirmwareImage::ImageMap& blocks = image.getAllBlocks();
    return std::any_of(blocks.begin(), blocks.end(), [](const auto& block) { return !block.second.empty(); });
}

// Without a memory map from the server the whole image counts as RAM.
bool applyMemoryMap(GdbClient& client, FirmwareImage& image) {
    std::string memoryMap;
    if (!client.readObject("memory-map", "", memoryMap)) {
        if (!client.getSessionError().empty()) {
            return failStep(client, std::cout, "Unable to obtain memory-map.");
        }
        std::cout << "Unable to obtain memory-map - assuming all RAM." << std::endl;
        return true;
    }
    if (!image.applyMemoryMap(memoryMap)) {
        return fail(std::cout,
                    (boost::format("Unable to set memory map. %1%.") % image.getLastError()).str());
    }
    return true;
}

// Loads SP and PC from the first two words of the vector table at `nvic`.
bool startFromVectorTable(GdbClient& client, const std::string& nvic) {
    std::uint32_t base = 0;
    if (!parseAddress(nvic, base)) {
        return fail(std::cout, "Invalid value for nvic parameter");
    }
    std::cout << boost::format("NVIC configured to 0x%x") % base << std::endl;
    std::vector<std::uint32_t> words;
    if (!client.readMemory(base, 2, words) || words.size() != 2) {
        return failStep(client, std::cerr, "Unable to read NVIC data!");
    }
    std::cout << "NVIC offsets 0 and 1:" << std::endl;
    for (std::uint32_t word : words) {
        std::cout << boost::format("- 0x%x") % word << std::endl;
    }
    if (!client.writeRegister(kStackPointer, words[0])) {
        return failStep(client, std::cerr, "Unable to write SP!");
    }
    if (!client.writeRegister(kProgramCounter, words[1])) {
        return failStep(client, std::cerr, "Unable to write PC!");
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

bool programTarget(const po::variables_map& options, int& runStatus) {
    const std::string connection =
        (boost::format("%1%:%2%") % options["url"].as<std::string>() % options["port"].as<int>()).str();
    const std::string endian = options["endian"].as<std::string>();
    if (endian != "big" && endian != "little") {
        return fail(std::cout, "Invalid endianess.");
    }
    const int lauSize = options["lausize"].as<int>();
    if (lauSize != 1 && lauSize != 2) {
        return fail(std::cout, "Invalid LAU size.");
    }
    unsigned chunkSize = 0;
    if (!parseChunkSize(options.count("chunk-size") ? options["chunk-size"].as<std::string>() : "32",
                        chunkSize)) {
        return fail(std::cout, "Invalid chunk size.");
    }
    TargetRunner::Settings runSettings;
    const std::string runProblem = checkRunOptions(options, runSettings);
    if (!runProblem.empty()) {
        return fail(std::cerr, runProblem);
    }
    const std::string urlProblem = checkUrl(options["url"].as<std::string>());
    if (!urlProblem.empty()) {
        return fail(std::cerr, urlProblem);
    }
    // Without a path the options facility reports it where the path is first used.
    const std::string elfProblem = options.count("bin") ? checkElfFile(options["bin"].as<std::string>()) : "";
    if (!elfProblem.empty()) {
        return fail(std::cerr, elfProblem);
    }

    // Closed by its destructor on every way out, exceptions included.
    GdbClient client(connection, endian == "little", lauSize);
    client.setConsoleHandler([](const std::string& text) { std::cout << ">: " << text << std::flush; });
    client.setChunkSize(chunkSize);
    if (!connectClient(client, options)) {
        // A missing plug-in or a malformed server address, in the transport's words.
        if (!client.getLastError().empty()) {
            std::cout << client.getLastError() << "\n";
        }
        return fail(std::cout, "Unable to connect.");
    }
    if (!client.restart()) {
        return failStep(client, std::cout, "Unable to restart.");
    }
    std::string targetXml;
    if (!client.readObject("features", "target.xml", targetXml)) {
        std::cout << "Unable to obtain target.xml" << std::endl;
        if (!client.getSessionError().empty()) {
            return fail(std::cout, client.getSessionError());
        }
    }

    const std::string bin = options["bin"].as<std::string>();
    std::unique_ptr<FirmwareImage> decoded = decodeElf(bin);
    if (!decoded) {
        return false;
    }
    FirmwareImage& image = *decoded;
    // An empty image would erase nothing, write nothing and report success
    // while the target keeps its old firmware.
    if (!hasLoadableBytes(image)) {
        return fail(std::cout, "Nothing to load: " + quotedPath(bin) + " has no loadable bytes.");
    }
    if (!applyMemoryMap(client, image)) {
        return false;
    }
    DownloadReport report(progressBar(options));
    client.setProgressHandler(report.handler());
    unsigned entry = 0;
    const bool loaded = client.loadBinary(image, entry);
    report.finish();
    if (!loaded) {
        return fail(std::cout, "Unable to load binary " + quotedPath(bin) + ". " + client.getLastError());
    }
    std::cout << boost::format("Entry address: 0x%x") % entry << std::endl;
    if (flag(options, "verify") && !verify(client, image, report)) {
        return false;
    }

    if (options.count("nvic") && !startFromVectorTable(client, options["nvic"].as<std::string>())) {
        return false;
    }
    if (flag(options, "run")) {
        std::cout << "Programming done." << std::endl;
        std::cout << report.summary() << std::endl;
        runStatus = runTarget(client, runSettings);
        client.close();
        return true;
    }
    if (!client.asyncCont()) {
        return failStep(client, std::cerr, "Unable to issue continue command!");
    }
    boost::this_thread::sleep_for(boost::chrono::seconds(1));
    std::cout << "Programming done." << std::endl;
    std::cout << report.summary() << std::endl;
    client.close();
    return true;
}

}  // namespace

int program(const po::variables_map& options) {
    try {
        int runStatus = 0;
        return programTarget(options, runStatus) ? runStatus : 1;
    } catch (const std::exception& e) {
        std::cerr << "Exception: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception of unknown type!" << std::endl;
    }
    return 1;
}
