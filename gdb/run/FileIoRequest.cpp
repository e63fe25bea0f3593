/*
 * Parses a File-I/O request, an F with a lowercase call name and then comma-separated hexadecimal
 * fields, each either a number or pointer/length, into a name and a list of arguments.
 */
#include "vuk/gdb/run/FileIoRequest.h"

#include <cstddef>

namespace {

// Sixteen digits hold any 64-bit value; longer numbers are refused unread.
const std::size_t kMaxDigits = 16;

}  // namespace

// Accepts an optional leading minus and 1 to 16 hex digits. The digit limit keeps stoull from
// overflowing or throwing. A negative is formed by unsigned negation, so "-1a" gives -26.
bool FileIoRequest::parseNumber(const std::string& text, std::int64_t& value) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.size() > kMaxDigits ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    const std::uint64_t magnitude = std::stoull(digits, nullptr, 16);
    value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
}

bool FileIoRequest::parse(const std::string& text) {
    mName.clear();
    mArguments.clear();
    if (text.size() < 2 || text[0] != 'F') {
        return false;
    }
    // Example: "Fopen,1000/a,0,1a4" gives the name open and the arguments 0x1000 with length 0xa,
    // then 0, then 0x1a4. An empty field or a trailing comma fails the whole parse.
    std::size_t end = text.find(',');
    mName = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (mName.empty() || mName.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        return false;
    }
    while (end != std::string::npos) {
        const std::size_t start = end + 1;
        end = text.find(',', start);
        const std::string field =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t slash = field.find('/');
        Argument argument;
        argument.hasLength = slash != std::string::npos;
        if (!parseNumber(field.substr(0, slash), argument.value) ||
            (argument.hasLength && !parseNumber(field.substr(slash + 1), argument.length))) {
            return false;
        }
        mArguments.push_back(argument);
    }
    return true;
}
