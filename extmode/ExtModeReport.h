#pragma once

#include <string>

// The library's one way of telling the user what went wrong: a line on
// standard output, flushed at once, never interleaved with another report.
class ExtModeReport {
public:
    static void line(const std::string& text);
};
