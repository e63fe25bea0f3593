/*
 * Entry point of vuk-gdb: the command line is parsed twice, first with the general options and the
 * command word alone, tolerating unknown options, to handle --help and check that the command is
 * load, then with every load option plus the hidden relay options. A --process value runs relay
 * mode; otherwise runProgramming installs the Ctrl-C handler, starts the server relay when
 * --server-cmd is given, runs program and stops the relay. Any exception escaping run becomes an
 * Input failure through LoadOutput, in JSON when --json appears anywhere.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/program_options.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "LoadOutput.h"
#include "vuk/gdb/app/BuildTime.h"
#include "vuk/gdb/app/Program.h"
#include "vuk/gdb/relay/Relay.h"

namespace po = boost::program_options;

namespace {

// The project version, from CMake.
const char* const kVersion = VUK_VERSION;
// A fixed stamp rather than __DATE__/__TIME__: the help text is part of the
// documented output, and a build from the same sources must give the same bytes.
const char* const kBuildDate = "Sep 24 2026";
const char* const kBuildTime = "18:19:45";

// Help prints only general and load; the two pass groups carry options with empty descriptions
// that the parsers need but help never shows.
struct OptionGroups {
    po::options_description general{"General options"};
    po::options_description load{"vuk-gdb load [options] <binary file>\noptions"};
    po::options_description firstPass;
    po::options_description secondPass;

    OptionGroups() {
        general.add_options()("help", "produce help message");
        load.add_options()                                                                              //
            ("endian", po::value<std::string>()->default_value("little"), "[big]/[little]")             //
            ("lausize", po::value<int>()->default_value(1), "LAU in bytes")                             //
            ("url", po::value<std::string>()->default_value("127.0.0.1"), "server URL")                 //
            ("port", po::value<int>()->default_value(3334), "server port")                              //
            ("nvic", po::value<std::string>(), "NVIC base")                                             //
            ("server-cmd", po::value<std::string>(), "server launch command")                           //
            ("server-start-delay", po::value<int>()->default_value(1000), "server startup delay [ms]")  //
            ("chunk-size", po::value<std::string>()->default_value("32"),
             "data bytes per write request, or auto: the most the server's packet size allows")         //
            ("verify", po::bool_switch()->default_value(false), "read back and compare after writing")  //
            ("skip-unchanged", po::bool_switch()->default_value(false),
             "leave flash sectors and RAM blocks alone whose CRC shows they already hold the image")  //
            ("plan", po::bool_switch()->default_value(false),
             "show what a load would skip, erase and write, then stop without writing")  //
            ("json", po::bool_switch()->default_value(false),
             "JSON Lines on standard output; messages go to standard error")       //
            ("quiet", po::bool_switch()->default_value(false), "no progress bar")  //
            ("run", po::bool_switch()->default_value(false),
             "serve the target's File-I/O requests until it ends; exit with its exit code")  //
            ("timeout", po::value<double>()->value_name("SECONDS"),
             "with --run: interrupt the target then, exit 124")  //
            ("until", po::value<std::string>()->value_name("REGEX"),
             "with --run: end with 0 once the output matches")  //
            ("continue-on-stop", po::bool_switch()->default_value(false),
             "with --run: report other stops and continue instead of exiting with 2")  //
            ("host-dir", po::value<std::string>()->value_name("DIR"),
             "with --run: the folder for the target's file calls");
        // dummy takes every positional word after the command, so a binary path does not make the
        // first pass fail.
        firstPass.add_options()                        //
            ("command", po::value<std::string>(), "")  //
            ("dummy", po::value<std::vector<std::string>>(), "");
        // command is repeated so that the first positional word still lands on it and the binary
        // on bin; process and ipc-port are what RelayParent passes to the relay child.
        secondPass.add_options()                                           //
            ("command", po::value<std::string>(), "")                      //
            ("bin", po::value<std::string>(), "")                          //
            ("process", po::value<std::string>(), "")                      //
            ("ipc-port", po::value<std::string>()->default_value(""), "")  //
            ("debug", po::bool_switch()->default_value(false), "");
    }
};

// The command word must be the first argument when given positionally.
bool commandIsFirst(const po::parsed_options& parsed) {
    // A command given as --command=... has position_key -1 and is accepted anywhere; a positional
    // one must be the very first parsed element, so "vuk-gdb --help load" is refused.
    for (std::size_t i = 0; i < parsed.options.size(); ++i) {
        const po::option& element = parsed.options[i];
        if (element.string_key == "command") {
            return element.position_key == -1 || i == 0;
        }
    }
    // No command at all passes here; run reports it after handling --help.
    return true;
}

void printHelp(const OptionGroups& groups) {
    // The stamp is read as local time and printed in Boost's simple string form.
    std::time_t built = buildStampTime(kBuildDate, kBuildTime);
    std::string stamp = boost::posix_time::to_simple_string(boost::posix_time::from_time_t(built));
    std::cout << boost::format("GDB client v%1% (%2%).") % kVersion % stamp << "\n";
    std::cout << groups.general << "\n";
    std::cout << groups.load << std::endl;
}

// Ctrl-C ends the run as the shell expects (by the signal), but first
// erases a progress line and says so. Only async-signal-safe calls here.
volatile sig_atomic_t gEraseOnInterrupt = 0;

// Writes with write(2), using sizeof - 1 to leave out the terminating NUL, then restores the
// default action and raises the signal again so the process ends by SIGINT.
extern "C" void onInterrupt(int number) {
    static const char kErase[] = "\r\033[K";
    static const char kInterrupted[] = "Interrupted.\n";
    ssize_t ignored = 0;
    if (gEraseOnInterrupt) {
        ignored = ::write(STDERR_FILENO, kErase, sizeof kErase - 1);
    }
    ignored = ::write(STDERR_FILENO, kInterrupted, sizeof kInterrupted - 1);
    (void)ignored;
    ::signal(number, SIG_DFL);
    ::raise(number);
}

void handleInterrupt(const po::variables_map& vm) {
    // The erase sequence is sent only when standard error is a terminal and --quiet was not given.
    gEraseOnInterrupt = ::isatty(STDERR_FILENO) && !vm["quiet"].as<bool>();
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

int runProgramming(const po::variables_map& vm) {
    handleInterrupt(vm);
    if (vm.count("server-cmd")) {
        // The server gets its start-up time while the loader tries to connect.
        if (!startServerRelay(vm)) {
            // Reported as a Connection failure with empty totals, in JSON when --json is set, with
            // exit status 1.
            LoadOutput output(vm["json"].as<bool>());
            output.fail(LoadOutput::ErrorClass::Connection, std::cerr, "Unable to start the GDB server.");
            output.result(false, LoadOutput::Totals());
            return 1;
        }
    }
    const int status = program(vm);
    // Runs whatever program returned, so a started server is stopped after a failed load too.
    stopServerRelay();
    // With --json, standard output carries JSON only.
    (vm["json"].as<bool>() ? std::cerr : std::cout) << "Healthy exit." << std::endl;
    return status;
}

int run(int argc, char** argv) {
    OptionGroups groups;

    po::options_description firstGroups;
    firstGroups.add(groups.general).add(groups.firstPass);
    po::positional_options_description firstPositions;
    firstPositions.add("command", 1).add("dummy", -1);
    // allow_unregistered lets the load options through this pass; they stay in the parsed list
    // that commandIsFirst inspects.
    po::parsed_options firstParsed = po::command_line_parser(argc, argv)
                                         .options(firstGroups)
                                         .positional(firstPositions)
                                         .allow_unregistered()
                                         .run();
    po::variables_map vm;
    po::store(firstParsed, vm);
    po::notify(vm);

    // Checked before --help, so a misplaced command word is reported even when help is asked for.
    if (!commandIsFirst(firstParsed)) {
        std::cerr << "Invalid command syntax." << std::endl;
        return 1;
    }
    if (vm.count("help")) {
        printHelp(groups);
        return 0;
    }
    if (!vm.count("command")) {
        std::cerr << "Don't know what to do. Try --help." << std::endl;
        return 1;
    }
    const std::string command = vm["command"].as<std::string>();
    if (command != "load") {
        std::cerr << "Invalid command: " << command << std::endl;
        return 1;
    }

    // Cleared so that nothing from the first pass, parsed with a looser set of options, stays in
    // the map for the second.
    vm.clear();
    po::options_description secondGroups;
    secondGroups.add(groups.load).add(groups.secondPass);
    po::positional_options_description secondPositions;
    secondPositions.add("command", 1).add("bin", 1);
    // This pass has no allow_unregistered: an unknown option, or a third positional word, throws
    // and main reports it as an Input failure.
    po::store(po::command_line_parser(argc, argv).options(secondGroups).positional(secondPositions).run(),
              vm);
    po::notify(vm);

    // The relay child started by RelayParent carries --process; its result becomes exit status 0
    // or 1.
    if (vm.count("process")) {
        return runRelay(vm) ? 0 : 1;
    }
    return runProgramming(vm);
}

// With --json anywhere on the command line, even a run that ends before its
// options are read ends with a result that scripts can read.
int failRun(int argc, char** argv, const std::string& message) {
    // Only the exact word --json counts; argv[0] is skipped.
    const bool json = std::find(argv + 1, argv + argc, std::string("--json")) != argv + argc;
    LoadOutput output(json);
    output.fail(LoadOutput::ErrorClass::Input, std::cerr, message);
    output.result(false, LoadOutput::Totals());
    return 1;
}

}  // namespace

// Exceptions from run, option parsing errors among them, reach failRun so the run still ends with
// a result.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return failRun(argc, argv, std::string("Exception: ") + e.what());
    } catch (...) {
        return failRun(argc, argv, "Exception of unknown type!");
    }
}
