/*
 * Keeps one status line current on the stream given at construction: update decides whether to
 * redraw, render composes the text and clear erases it. mShown, mPhase, mPhaseStart and mLastDraw
 * carry state between calls, so a new phase name restarts the rate clock, and the destructor
 * erases a line still shown.
 */
#include "ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/format.hpp>

namespace {

// Carriage return, then erase to the end of the line.
const char* const kEraseLine = "\r\x1b[K";
const unsigned kDefaultColumns = 80;
const std::size_t kMaxBarWidth = 30;
const std::size_t kMinBarWidth = 10;
const boost::chrono::milliseconds kRedrawInterval(100);

}  // namespace

ProgressBar::ProgressBar(std::ostream& out, unsigned columns) : mOut(out), mColumns(columns) {}

ProgressBar::~ProgressBar() { clear(); }

unsigned ProgressBar::terminalColumns(int fd) {
    if (!::isatty(fd)) {
        return 0;
    }
    struct winsize size {};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 ? size.ws_col : kDefaultColumns;
}

void ProgressBar::update(const std::string& phase, std::uint64_t done, std::uint64_t total) {
    const Clock::time_point now = Clock::now();
    // The first call after construction or after clear counts as a new phase, so it always draws.
    const bool newPhase = !mShown || phase != mPhase;
    if (newPhase) {
        mPhase = phase;
        mPhaseStart = now;
    } else if (done < total && now - mLastDraw < kRedrawInterval) {
        return;
    }
    mLastDraw = now;
    mShown = true;
    const double seconds = boost::chrono::duration<double>(now - mPhaseStart).count();
    mOut << kEraseLine << render(done, total, seconds) << std::flush;
}

void ProgressBar::clear() {
    if (mShown) {
        mOut << kEraseLine << std::flush;
        mShown = false;
    }
}

std::string ProgressBar::render(std::uint64_t done, std::uint64_t total, double seconds) const {
    // A total of 0 shows as complete, and done beyond total is held at 100%; on a phase's first
    // draw no time has passed, so the rate shows as --.
    const double fraction = total == 0 ? 1.0 : std::min(1.0, double(done) / double(total));
    const std::string rate =
        seconds > 0 ? (boost::format("%.1f KiB/s") % (double(done) / 1024.0 / seconds)).str() : "-- KiB/s";
    const std::string figures =
        (boost::format(" %3d%% %d/%d bytes %s") % int(fraction * 100) % done % total % rate).str();
    const std::string label = (boost::format("%-6s ") % mPhase).str();
    // The line stays shorter than the terminal, or it would wrap and no longer redraw in place.
    const std::size_t room =
        mColumns > label.size() + figures.size() + 3 ? mColumns - 1 - label.size() - figures.size() - 2 : 0;
    // For example 80 columns, a 7-character label and 40 characters of figures leave 80 - 1 - 7 -
    // 40 - 2 = 30 columns for the bar, which this caps at 30.
    const std::size_t width = std::min(kMaxBarWidth, room);
    std::string line = label;
    if (width >= kMinBarWidth) {
        // Truncated: half done on a width of 30 gives 15 '#' and 15 '.'.
        const std::size_t filled = static_cast<std::size_t>(fraction * double(width));
        line += "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    }
    line += figures;
    // Also cuts the figures when the terminal is narrower than they are; 0 or 1 columns give an
    // empty line.
    return line.substr(0, mColumns > 1 ? mColumns - 1 : 0);
}
