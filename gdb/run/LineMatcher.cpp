/*
 * Watches a text stream for a regex line by line: chunks are joined into the current line, whose
 * last kMaxLine characters are searched after each piece. Once it matches, feed stops reading and
 * keeps returning true.
 */
#include "vuk/gdb/run/LineMatcher.h"

constexpr std::size_t LineMatcher::kMaxLine;

bool LineMatcher::feed(const std::string& text) {
    std::size_t start = 0;
    while (!mMatched && start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string::npos ? text.size() : newline;
        mLine.append(text, start, end - start);
        if (mLine.size() > kMaxLine) {
            mLine.erase(0, mLine.size() - kMaxLine);
        }
        // The partial line is searched too, so a match can end before its newline arrives.
        mMatched = std::regex_search(mLine, mPattern);
        if (newline != std::string::npos) {
            mLine.clear();
        }
        start = end + 1;
    }
    return mMatched;
}
