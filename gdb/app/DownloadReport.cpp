/*
 * Passes progress events to an optional bar and records when the first erase or write began, and
 * the time and byte count of the latest write; summary derives the elapsed seconds and the KiB/s
 * rate from these.
 */
#include "DownloadReport.h"

#include <boost/bind/bind.hpp>
#include <boost/format.hpp>

namespace {

const char* phaseName(ImageDownload::Phase phase) {
    switch (phase) {
        case ImageDownload::Phase::Erase:
            return "Erase";
        case ImageDownload::Phase::Write:
            return "Write";
        case ImageDownload::Phase::Verify:
            return "Verify";
    }
    return "";
}

}  // namespace

DownloadReport::DownloadReport(std::unique_ptr<ProgressBar> bar) : mBar(std::move(bar)) {}

ImageDownload::ProgressHandler DownloadReport::handler() {
    using namespace boost::placeholders;
    return boost::bind(&DownloadReport::progress, this, _1, _2, _3);
}

void DownloadReport::progress(ImageDownload::Phase phase, std::uint64_t done, std::uint64_t total) {
    const Clock::time_point now = Clock::now();
    // Verify progress never starts the clock; setting mWriteEnd as well keeps seconds at 0, not
    // negative, until a write arrives.
    if (!mStarted && phase != ImageDownload::Phase::Verify) {
        mStarted = true;
        mStart = now;
        mWriteEnd = now;
    }
    if (phase == ImageDownload::Phase::Write) {
        mWritten = done;
        mWriteEnd = now;
    }
    if (mBar) {
        mBar->update(phaseName(phase), done, total);
    }
}

void DownloadReport::finish() {
    if (mBar) {
        mBar->clear();
    }
}

double DownloadReport::seconds() const { return boost::chrono::duration<double>(mWriteEnd - mStart).count(); }

std::string DownloadReport::summary() const {
    const double seconds = this->seconds();
    // For example, 2097152 bytes in 4 s give 2048 / 4 = 512 KiB/s; with zero seconds the rate is 0
    // rather than a division by zero.
    const double rate = seconds > 0 ? double(mWritten) / 1024.0 / seconds : 0.0;
    return (boost::format("Wrote %1% bytes in %2$.3f s (%3$.1f KiB/s).") % mWritten % seconds % rate).str();
}
