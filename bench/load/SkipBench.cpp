// vuk-gdb load --skip-unchanged and --plan against the simulated GDB server
// with the flash timings of a real part: a re-load of an unchanged 200 KiB
// image beside a full load in the same run, the packets of a one-byte change,
// and --plan beside the CRC requests it makes, sent by a bare client. Load
// times leave out the loader's fixed pause after "c"; the plan's cost is its
// time over a plan against a server without "qCRC" (which sends none).
// Usage: vuk_skip_bench [runs]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/GdbClient.h"
#include "vuk/testing/common/ProgramRunner.h"
#include "vuk/testing/common/TemporaryDirectory.h"
#include "vuk/testing/elf/ElfBuilder.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"

namespace {

typedef std::chrono::steady_clock Clock;
typedef std::vector<std::uint8_t> Bytes;

const std::uint16_t kArm = 40;
const std::size_t kImageBytes = 200 * 1024;
const std::uint32_t kSector = 0x4000;
// vuk-gdb waits this long after "c" before it disconnects.
const double kPauseSeconds = 1.0;

// Sector erase in tens of milliseconds, programming in microseconds per byte
// (a 32-bit word in 16 us), a CRC at 10 MB/s: figures of a small
// microcontroller's flash.
GdbSimOptions flashPart() {
    GdbSimOptions options;
    options.flashEraseMsPerBlock = 40;
    options.flashProgramNsPerByte = 4000;
    options.crcNsPerByte = 100;
    return options;
}

Bytes image(std::uint32_t seed) {
    Bytes bytes(kImageBytes);
    for (std::uint8_t& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

std::string writeElf(const TemporaryDirectory& directory, const char* name, const Bytes& bytes) {
    const std::string path = directory.file(name);
    std::ofstream(path, std::ios::binary) << ElfBuilder(kArm).entry(0).segment(0, bytes).build();
    return path;
}

double secondsOf(const GdbServerSim& sim, const std::string& elf, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"load",         elf,    "--port", std::to_string(sim.port()),
                                  "--chunk-size", "auto", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Clock::time_point start = Clock::now();
    const ProgramRunner::Result r = ProgramRunner(VUK_GDB_PATH).run(args);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.exitCode != 0) {
        std::fprintf(stderr, "vuk-gdb failed:\n%s%s", r.out.c_str(), r.err.c_str());
        std::exit(1);
    }
    return seconds;
}

// The same qCRC requests the plan makes, one per sector, from a bare client.
double crcRequestSeconds(const GdbServerSim& sim) {
    GdbClient client("127.0.0.1:" + std::to_string(sim.port()), true, 1);
    std::string map;
    if (!client.open() || !client.readObject("memory-map", "", map)) {
        std::fprintf(stderr, "bare client failed\n");
        std::exit(1);
    }
    const Clock::time_point start = Clock::now();
    for (std::uint32_t address = 0; address < kImageBytes; address += kSector) {
        std::uint32_t crc = 0;
        client.computeCrc(address, kSector, crc);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    client.close();
    return seconds;
}

std::size_t count(const std::vector<std::string>& packets, std::size_t from, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(packets.begin() + static_cast<std::ptrdiff_t>(from), packets.end(),
                      [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const TemporaryDirectory directory;
    const Bytes original = image(7);
    Bytes changed = original;
    changed[100000] ^= 0x5A;
    const std::string elf = writeElf(directory, "image.elf", original);
    const std::string changedElf = writeElf(directory, "changed.elf", changed);

    std::vector<double> full, skip, skipRatio, plan, planWithoutCrc, crc, planRatio;
    std::size_t erases = 0, erasedSectors = 0, writes = 0;
    for (int run = 0; run < runs; ++run) {
        GdbServerSim sim(flashPart());
        sim.start();
        full.push_back(secondsOf(sim, elf, {}) - kPauseSeconds);
        skip.push_back(secondsOf(sim, elf, {"--skip-unchanged"}) - kPauseSeconds);
        skipRatio.push_back(skip.back() / full.back());
        plan.push_back(secondsOf(sim, elf, {"--plan"}));
        GdbSimOptions withoutCrc = flashPart();
        withoutCrc.crc = false;
        GdbServerSim plain(withoutCrc);
        plain.start();
        planWithoutCrc.push_back(secondsOf(plain, elf, {"--plan"}));
        crc.push_back(crcRequestSeconds(sim));
        planRatio.push_back((plan.back() - planWithoutCrc.back()) / crc.back());
        const std::size_t before = sim.packets().size();
        secondsOf(sim, changedElf, {"--skip-unchanged"});
        const std::vector<std::string> packets = sim.packets();
        erases = count(packets, before, "vFlashErase:");
        writes = count(packets, before, "vFlashWrite:");
        erasedSectors = 0;
        for (std::size_t i = before; i < packets.size(); ++i) {
            if (packets[i].rfind("vFlashErase:", 0) == 0) {
                erasedSectors +=
                    std::stoul(packets[i].substr(packets[i].find(',') + 1), nullptr, 16) / kSector;
            }
        }
    }
    std::printf(
        "200 KiB image, simulated flash (erase 40 ms/sector, 4 us/byte, CRC 100 ns/byte), "
        "median of %d runs; loads without the pause after \"c\"\n",
        runs);
    std::printf("%-36s %9s\n", "run", "[s]");
    std::printf("%-36s %9.3f\n", "full load", median(full));
    std::printf("%-36s %9.3f   ratio to full load %.3f\n", "re-load unchanged, --skip-unchanged",
                median(skip), median(skipRatio));
    std::printf("%-36s %9.3f\n", "--plan (whole process)", median(plan));
    std::printf("%-36s %9.3f\n", "--plan, server without qCRC", median(planWithoutCrc));
    std::printf("%-36s %9.3f   plan's cost over it / CRC requests %.3f\n", "CRC requests from a bare client",
                median(crc), median(planRatio));
    std::printf(
        "one changed byte: %zu vFlashErase packet(s) erasing %zu sector(s), %zu vFlashWrite packet(s)\n",
        erases, erasedSectors, writes);
    return 0;
}
