#pragma once

#include <boost/chrono.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "vuk/gdb/download/DownloadPlan.h"
#include "vuk/gdb/download/ImageDownload.h"

// What `vuk-gdb load` tells its user: human lines, or with --json one JSON
// object a line on standard output ("JSON Lines"), each with an "event"
// member, and the human messages on standard error instead.
class LoadOutput {
public:
    // Why a run failed, as scripts tell failures apart.
    enum class ErrorClass { Input, Connection, Protocol, Target, Verify };
    // What the server offers, for the "connected" event.
    struct Features {
        std::size_t packetSize;
        bool crc;
        bool noAck;
        bool memoryMap;
    };
    // What a successful run did, for the "result" event.
    struct Totals {
        std::uint64_t bytesWritten;
        std::uint64_t bytesSkipped;
        unsigned sectorsErased;
        unsigned sectorsSkipped;
        double seconds;
        std::uint32_t imageCrc;
    };

    explicit LoadOutput(bool json);
    LoadOutput(const LoadOutput&) = delete;
    LoadOutput& operator=(const LoadOutput&) = delete;

    bool isJson() const { return mJson; }
    // Where the lines go that the human output has on standard output.
    std::ostream& out() const;
    // Prints the message on stream (standard error instead of standard output
    // with JSON) and keeps it with its class for the result; returns false.
    bool fail(ErrorClass errorClass, std::ostream& stream, const std::string& message);
    bool hasFailed() const { return mFailed; }

    void connected(const Features& features);
    // One line a step and the totals, or the "plan" event.
    void plan(const DownloadPlan& plan, unsigned lauWidth);
    // Throttled to ten events a second; the first and last of a phase always go out.
    void progress(ImageDownload::Phase phase, std::uint64_t done, std::uint64_t total);
    void verified(bool passed, std::uint64_t bytes);
    // The one "result" event: the totals on success, else the kept error (a
    // run that failed without saying why counts as a target failure).
    void result(bool ok, const Totals& totals);

private:
    typedef boost::chrono::steady_clock Clock;

    void printPlan(const DownloadPlan& plan, unsigned lauWidth) const;

    bool mJson;
    bool mFailed = false;
    ErrorClass mErrorClass = ErrorClass::Target;
    std::string mErrorMessage;
    bool mProgressShown = false;
    ImageDownload::Phase mLastPhase = ImageDownload::Phase::Erase;
    Clock::time_point mLastProgress;
};
