#pragma once

#include <cstddef>
#include <regex>
#include <string>

// Looks for a regular expression in a stream of text, line by line: each
// line is searched as it grows, so a match is seen as soon as its text has
// arrived, not only once its line ends.
class LineMatcher {
public:
    // A longer line is searched in its last kMaxLine bytes, so that a target
    // that never ends a line cannot make each search longer without end.
    static constexpr std::size_t kMaxLine = 64 * 1024;

    explicit LineMatcher(std::regex pattern) : mPattern(std::move(pattern)) {}

    // True once the text seen so far matched.
    bool feed(const std::string& text);
    bool matched() const { return mMatched; }

private:
    std::regex mPattern;
    std::string mLine;
    bool mMatched = false;
};
