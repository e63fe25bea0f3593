#pragma once

#include <boost/chrono.hpp>
#include <cstdint>
#include <ostream>
#include <string>

// One line on a terminal, redrawn in place: the phase, a bar, units done of
// the total and the rate since the phase began. Redraws at most every tenth
// of a second (and at each phase's start and end), so a fast download does
// not flood the terminal.
class ProgressBar {
public:
    typedef boost::chrono::steady_clock Clock;

    // columns: the terminal's width; the line is shortened to fit it.
    ProgressBar(std::ostream& out, unsigned columns);
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    ~ProgressBar();

    // The width of the terminal on fd, 80 when it does not say; 0 when fd is no terminal.
    static unsigned terminalColumns(int fd);

    void update(const std::string& phase, std::uint64_t done, std::uint64_t total);
    // Erases the line; the next update starts a new one.
    void clear();

private:
    std::string render(std::uint64_t done, std::uint64_t total, double seconds) const;

    std::ostream& mOut;
    unsigned mColumns;
    std::string mPhase;
    bool mShown = false;
    Clock::time_point mPhaseStart;
    Clock::time_point mLastDraw;
};
