// Figures for the GDB protocol client over the real socket plug-in against the
// simulated server on loopback: request round trips with and without
// acknowledgements, flash programming in 32-byte chunks, and large replies.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vuk/gdb/protocol/GdbInstructions.h"
#include "vuk/testing/gdbserver/GdbServerSim.h"
#include "vuk/testing/gdbstack/GdbTestStack.h"

namespace {

// Runs `step` `count` times and returns the elapsed wall-clock seconds. On the first failed step
// it returns -1 at once, so the figures printed from it come out negative instead of ending the
// program.
typedef std::chrono::steady_clock Clock;
typedef std::vector<std::uint8_t> Bytes;

double secondsFor(const std::function<bool()>& step, int count) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!step()) {
            std::fprintf(stderr, "request failed\n");
            return -1;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void measure(bool noAck) {
    GdbSimOptions options;
    // Flash at 0 spans 0x40000 bytes in 0x4000-byte blocks, and RAM spans 64 KiB at 0x20000000.
    // The memory reads below go to RAM and the flash writes go to the bottom of flash.
    options.regions = {{GdbSimRegion::Flash, 0, 0x40000, 0x4000},
                       {GdbSimRegion::Ram, 0x20000000, 0x10000, 0}};
    GdbServerSim sim(options);
    GdbTestStack stack(sim.start());
    GdbInstructions gdb(stack.adapter());
    std::string reply;
    // The feature exchange comes before the no-ack request, and its result is not checked.
    gdb.getSupported();
    if (noAck && !gdb.startNoAckMode(reply)) {
        std::fprintf(stderr, "no-ack mode refused\n");
        return;
    }
    const char* mode = noAck ? "no-ack" : "ack   ";
    Bytes data;

    // The no-ack run makes more requests, so its per-request time is averaged over a larger
    // sample.
    const int small = noAck ? 2000 : 50;
    double s = secondsFor([&] { return gdb.readMemory(0x20000000, 4, data); }, small);
    std::printf("%s  m of 4 bytes:            %8.1f us per request (%d requests)\n", mode, s / small * 1e6,
                small);

    const int chunks = noAck ? 2048 : 50;  // 64 KiB with no-ack
    // 2048 chunks of 32 bytes make 65536 bytes, the same as this 0x10000-byte erase. Each no-ack
    // write therefore lands in flash erased in this run.
    gdb.flashErase(0, 0x10000, 5000);
    Bytes chunk(32, 0x5A);
    std::uint32_t address = 0;
    s = secondsFor(
        [&] {
            bool ok = gdb.flashWrite(address, chunk, 5000);
            // The address moves on even after a failed write, but `secondsFor` stops at that
            // failure anyway.
            address += 32;
            return ok;
        },
        chunks);
    std::printf("%s  vFlashWrite 32 bytes:    %8.1f us per chunk, %7.1f KiB/s\n", mode, s / chunks * 1e6,
                chunks * 32 / 1024.0 / s);

    const int large = noAck ? 50 : 10;
    s = secondsFor([&] { return gdb.readMemory(0x20000000, 1024, data); }, large);
    // Each 1024-byte read comes back as 2048 characters, because an "m" reply carries every byte
    // as two hex digits. The per-byte figure therefore divides by 2048.
    std::printf("%s  m of 1024 bytes:         %8.1f us per request, %6.2f us per reply byte\n", mode,
                s / large * 1e6, s / large / 2048 * 1e6);
}

}  // namespace

int main() {
    measure(false);
    measure(true);
    return 0;
}
