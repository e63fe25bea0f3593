// vuk-gdbserver-sim: the simulated GDB server as a program, for scripts and
// end-to-end tests. Prints the port it listens on (127.0.0.1) as one line on
// standard output, serves until SIGTERM or SIGINT, or until the end of
// standard input when that is a pipe or socket (a parent that dies closes it),
// then writes the optional packet record and exits 0.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace po = boost::program_options;

namespace {

// Base 0 accepts decimal, 0x hexadecimal, and leading-zero octal, so "010" is 8. "08" stops after
// the "0" and is rejected because not all of the text was used. Text with no digits makes stoul
// throw its own exception, which main also reports and answers with exit code 2.
std::uint32_t number(const std::string& text) {
    std::size_t used = 0;
    unsigned long value = std::stoul(text, &used, 0);
    if (used != text.size() || value > 0xFFFFFFFFul) {
        throw po::error("invalid number '" + text + "'");
    }
    return static_cast<std::uint32_t>(value);
}

// START:LENGTH[:BLOCKSIZE], numbers as in C (0x.. hexadecimal).
GdbSimRegion region(GdbSimRegion::Kind kind, const std::string& text) {
    std::vector<std::uint32_t> parts;
    std::size_t begin = 0;
    // The text is split at every colon, so "0x08000000:0x10000:0x800" yields three numbers. An
    // empty piece such as the one in "1::2" makes number throw.
    for (std::size_t colon; (colon = text.find(':', begin)) != std::string::npos; begin = colon + 1) {
        parts.push_back(number(text.substr(begin, colon - begin)));
    }
    parts.push_back(number(text.substr(begin)));
    // Only two or three numbers form a region.
    if (parts.size() < 2 || parts.size() > 3) {
        throw po::error("region '" + text + "' is not START:LENGTH[:BLOCKSIZE]");
    }
    // When the third part is absent, 0 is passed in its place.
    return GdbSimRegion{kind, parts[0], parts[1], parts.size() == 3 ? parts[2] : 0};
}

void addFaults(std::vector<GdbSimFault>& faults, const po::variables_map& vm, const char* name,
               GdbSimFault::Action action) {
    // A repeated option adds one fault per prefix, in command-line order.
    if (vm.count(name)) {
        for (const std::string& prefix : vm[name].as<std::vector<std::string>>()) {
            faults.push_back(GdbSimFault{prefix, action});
        }
    }
}

// The file is read whole in binary mode. A file that cannot be opened becomes a configuration
// error with exit code 2.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw po::error("cannot read '" + path + "'");
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Backslash is escaped along with control and non-ASCII bytes, so the output stays unambiguous. A
// newline inside a packet becomes \x0a, which keeps each packet on one line of the record.
std::string printable(const std::string& packet) {
    std::string text;
    for (unsigned char c : packet) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            // Five bytes hold the backslash, the 'x', two hex digits and the terminating NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

// Standard input is watched only when its end means something: a pipe or a
// socket. /dev/null, a file or a terminal (as for "vuk-gdbserver-sim &" in a
// script or a shell) would end the run at once or stop it on a read.
bool inputIsAChannel() {
    struct stat status;
    // If fstat fails, standard input is treated as not a channel and is not watched.
    return ::fstat(STDIN_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// Returns once a stop signal arrives or standard input, when watched, ends.
void waitForEnd(boost::asio::io_context& io, boost::asio::signal_set& signals) {
    // Either stop signal stops the io_context, which makes run return below.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    boost::asio::posix::stream_descriptor input(io);
    char byte;
    // Each one-byte read re-arms itself and throws the data away. The end of input, or any read
    // error, stops the io_context.
    std::function<void()> readInput = [&] {
        input.async_read_some(boost::asio::buffer(&byte, 1),
                              [&](const boost::system::error_code& error, std::size_t) {
                                  if (error) {
                                      io.stop();
                                  } else {
                                      readInput();
                                  }
                              });
    };
    if (inputIsAChannel()) {
        // The descriptor is duplicated because stream_descriptor closes what it owns on
        // destruction. Closing the copy leaves file descriptor 0 itself open.
        input.assign(::dup(STDIN_FILENO));
        readInput();
    }
    // Blocks here, since the signal wait always keeps work pending, until one of the handlers
    // calls stop.
    io.run();
}

}  // namespace

int main(int argc, char** argv) {
    po::options_description desc("vuk-gdbserver-sim options");
    // Options that are only flags take no value, while the vector-valued ones may be given several
    // times.
    desc.add_options()("help", "this text")("port", po::value<unsigned short>()->default_value(0),
                                            "TCP port on 127.0.0.1 (0: any free port)")(
        "flash", po::value<std::vector<std::string>>(), "flash region START:LENGTH[:BLOCKSIZE] (repeatable)")(
        "ram", po::value<std::vector<std::string>>(), "RAM region START:LENGTH (repeatable)")(
        "registers", po::value<unsigned>(), "number of registers")("register-size", po::value<unsigned>(),
                                                                   "bytes per register")(
        "qemu", "behave like QEMU's stub: empty replies to R, QStartNoAckMode, memory map, X, vFlash")(
        "no-memory-map", "empty reply to the memory-map read")("no-qxfer", "empty reply to every qXfer")(
        "no-noack", "empty reply to QStartNoAckMode")("empty-reset-reply", "answer R with an empty packet")(
        "no-x", "empty reply to X")("no-flash-commands", "empty reply to vFlash requests")(
        "rle", "run-length encode replies")("no-crc", "empty reply to qCRC")(
        "packet-size", po::value<std::string>(), "PacketSize to advertise (0: none; default 0x1000)")(
        "drop-oversized", "drop packets of PacketSize characters or more unanswered, as QEMU does")(
        "corrupt-flash", po::value<std::string>(), "programming this flash address leaves a wrong byte")(
        "bad-checksum-reply", po::value<unsigned>(), "send reply number N once with a wrong checksum")(
        "close-after", po::value<unsigned>(), "close the connection and stop listening on packet N")(
        "reply-delay-ms", po::value<unsigned>(), "delay every reply")(
        "flash-erase-ms", po::value<unsigned>(), "vFlashErase takes this long per erase block")(
        "flash-program-ns", po::value<unsigned>(), "vFlashWrite takes this long per byte")(
        "stop-reply-ms", po::value<int>(), "send S05 this long after c (default: never)")(
        "console", po::value<std::string>(), "console output sent before every reply")(
        "empty-reply", po::value<std::vector<std::string>>(), "empty reply to packets with this prefix")(
        "error-reply", po::value<std::vector<std::string>>(), "E01 to packets with this prefix")(
        "no-reply", po::value<std::vector<std::string>>(), "never answer packets with this prefix")(
        "nack", po::value<std::vector<std::string>>(), "answer packets with this prefix with -")(
        "fixed-reply", po::value<std::vector<std::string>>(),
        "PREFIX=TEXT: answer packets with this prefix with TEXT")(
        "packets-file", po::value<std::string>(), "on exit, write every received packet, one per line")(
        "target-xml-file", po::value<std::string>(), "serve this file as target.xml")(
        "memory-map-file", po::value<std::string>(), "serve this file as the memory map")(
        "preceded", po::value<std::vector<std::string>>(),
        "PREFIX=FILE: send the bytes of FILE before the reply to packets with this prefix");

    GdbSimOptions options;
    po::variables_map vm;
    try {
        // An unknown option or a malformed value throws here and leads to exit code 2.
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);
        if (vm.count("help")) {
            std::cout << "Prints its port, then serves on 127.0.0.1 until SIGTERM or SIGINT, or until\n"
                         "standard input ends when that is a pipe or a socket.\n"
                      << desc << std::endl;
            return 0;
        }
        // The QEMU preset is applied first so that any later flag can override a single setting of
        // it.
        if (vm.count("qemu")) {
            options = GdbSimOptions::qemuLike();
        }
        // Any --flash or --ram replaces the preset region list entirely. Flash regions are added
        // before RAM regions, whatever their order on the command line.
        if (vm.count("flash") || vm.count("ram")) {
            options.regions.clear();
            for (const char* name : {"flash", "ram"}) {
                if (vm.count(name)) {
                    for (const std::string& text : vm[name].as<std::vector<std::string>>()) {
                        options.regions.push_back(region(
                            std::string(name) == "flash" ? GdbSimRegion::Flash : GdbSimRegion::Ram, text));
                    }
                }
            }
        }
        if (vm.count("registers")) {
            options.registerCount = vm["registers"].as<unsigned>();
        }
        if (vm.count("register-size")) {
            options.registerSize = vm["register-size"].as<unsigned>();
        }
        if (vm.count("no-memory-map")) {
            options.memoryMap = false;
        }
        if (vm.count("no-qxfer")) {
            options.qXfer = false;
        }
        if (vm.count("no-noack")) {
            options.noAckMode = false;
        }
        if (vm.count("empty-reset-reply")) {
            options.resetReplies = true;
        }
        if (vm.count("no-x")) {
            options.xWrites = false;
        }
        if (vm.count("no-flash-commands")) {
            options.flashCommands = false;
        }
        if (vm.count("rle")) {
            options.runLengthReplies = true;
        }
        if (vm.count("no-crc")) {
            options.crc = false;
        }
        // The packet size is parsed with number, so hexadecimal such as 0x1000 is accepted.
        if (vm.count("packet-size")) {
            options.packetSize = number(vm["packet-size"].as<std::string>());
        }
        if (vm.count("drop-oversized")) {
            options.dropOversized = true;
        }
        if (vm.count("corrupt-flash")) {
            options.corruptFlashByte = number(vm["corrupt-flash"].as<std::string>());
        }
        if (vm.count("bad-checksum-reply")) {
            options.badChecksumReply = vm["bad-checksum-reply"].as<unsigned>();
        }
        if (vm.count("close-after")) {
            options.closeAfterPackets = vm["close-after"].as<unsigned>();
        }
        if (vm.count("reply-delay-ms")) {
            options.replyDelayMs = vm["reply-delay-ms"].as<unsigned>();
        }
        if (vm.count("flash-erase-ms")) {
            options.flashEraseMsPerBlock = vm["flash-erase-ms"].as<unsigned>();
        }
        if (vm.count("flash-program-ns")) {
            options.flashProgramNsPerByte = vm["flash-program-ns"].as<unsigned>();
        }
        if (vm.count("stop-reply-ms")) {
            options.stopReplyDelayMs = vm["stop-reply-ms"].as<int>();
        }
        if (vm.count("console")) {
            options.consoleOutput = vm["console"].as<std::string>();
        }
        // Faults are appended in this order: empty, error, no-reply, nack, then fixed and preceded
        // rules.
        addFaults(options.faults, vm, "empty-reply", GdbSimFault::EmptyReply);
        addFaults(options.faults, vm, "error-reply", GdbSimFault::ErrorReply);
        addFaults(options.faults, vm, "no-reply", GdbSimFault::NoReply);
        addFaults(options.faults, vm, "nack", GdbSimFault::Nack);
        if (vm.count("fixed-reply")) {
            for (const std::string& rule : vm["fixed-reply"].as<std::vector<std::string>>()) {
                // The split is made at the first '=', so TEXT may itself contain '='. A rule that
                // starts with '=' gets an empty prefix.
                std::size_t equals = rule.find('=');
                if (equals == std::string::npos) {
                    throw po::error("fixed reply '" + rule + "' is not PREFIX=TEXT");
                }
                options.faults.push_back(
                    GdbSimFault{rule.substr(0, equals), GdbSimFault::FixedReply, rule.substr(equals + 1)});
            }
        }
        if (vm.count("target-xml-file")) {
            options.targetXml = fileText(vm["target-xml-file"].as<std::string>());
        }
        if (vm.count("memory-map-file")) {
            options.memoryMapXml = fileText(vm["memory-map-file"].as<std::string>());
        }
        if (vm.count("preceded")) {
            for (const std::string& rule : vm["preceded"].as<std::vector<std::string>>()) {
                std::size_t equals = rule.find('=');
                if (equals == std::string::npos) {
                    throw po::error("preceded reply '" + rule + "' is not PREFIX=FILE");
                }
                // The file is read now, so a missing file ends the run with exit code 2 before any
                // port is opened.
                options.faults.push_back(GdbSimFault{rule.substr(0, equals), GdbSimFault::Preceded,
                                                     fileText(rule.substr(equals + 1))});
            }
        }
    } catch (const std::exception& e) {
        // Exit code 2 marks a bad command line or unreadable input files, while 1 below marks
        // failures while serving.
        std::cerr << "vuk-gdbserver-sim: " << e.what() << std::endl;
        return 2;
    }

    try {
        // Installed before the port is printed: whoever reads it may stop us at once.
        boost::asio::io_context io;
        boost::asio::signal_set signals(io, SIGTERM, SIGINT);
        GdbServerSim sim(options);
        // endl flushes, so a parent reading from a pipe sees the port at once.
        std::cout << sim.start(vm["port"].as<unsigned short>()) << std::endl;
        waitForEnd(io, signals);
        // Stopping first joins the server thread, so the packet list read next is complete.
        sim.stop();
        if (vm.count("packets-file")) {
            // The record is written only after serving has ended, one escaped packet per line in
            // arrival order.
            std::ofstream file(vm["packets-file"].as<std::string>());
            for (const std::string& packet : sim.packets()) {
                file << printable(packet) << '\n';
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "vuk-gdbserver-sim: " << e.what() << std::endl;
        // Failures from binding, serving or signal setup end the run with exit code 1.
        return 1;
    }
    return 0;
}
