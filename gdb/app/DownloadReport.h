#pragma once

#include <boost/chrono.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "ProgressBar.h"
#include "vuk/gdb/download/ImageDownload.h"

// What the user sees of a download: the progress bar while it runs, when
// there is one, and the summary line of what was written afterwards.
class DownloadReport {
public:
    // bar: null for no progress display.
    explicit DownloadReport(std::unique_ptr<ProgressBar> bar);
    DownloadReport(const DownloadReport&) = delete;
    DownloadReport& operator=(const DownloadReport&) = delete;

    // For ImageDownload::setProgressHandler; the report must outlive the download's use of it.
    ImageDownload::ProgressHandler handler();
    void progress(ImageDownload::Phase phase, std::uint64_t done, std::uint64_t total);
    // Takes the progress bar off the terminal.
    void finish();
    // Bytes written, the time from the first erase or write to the last write, and the rate.
    std::string summary() const;
    std::uint64_t written() const { return mWritten; }
    // From the first erase or write to the last write.
    double seconds() const;

private:
    typedef boost::chrono::steady_clock Clock;

    std::unique_ptr<ProgressBar> mBar;
    bool mStarted = false;
    Clock::time_point mStart;
    Clock::time_point mWriteEnd;
    std::uint64_t mWritten = 0;
};
