#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One GDB File-I/O request, as a stop reply carries it: "Fname,arg,..."
// where each argument is a hexadecimal number, or a pointer and a length as
// "pointer/length". Parsing checks the form only; what the values mean is
// the server's business.
class FileIoRequest {
public:
    struct Argument {
        std::int64_t value = 0;
        // Only for "pointer/length" arguments.
        std::int64_t length = 0;
        bool hasLength = false;
    };

    // False for text that is not a File-I/O request: no name, an empty field,
    // a digit that is not hexadecimal, a number beyond 64 bits.
    bool parse(const std::string& text);

    const std::string& name() const { return mName; }
    const std::vector<Argument>& arguments() const { return mArguments; }

private:
    static bool parseNumber(const std::string& text, std::int64_t& value);

    std::string mName;
    std::vector<Argument> mArguments;
};
