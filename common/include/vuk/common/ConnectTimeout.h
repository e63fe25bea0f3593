#pragma once

#include <string>

// The value of the adapter parameter "connect_timeout_ms", as the plug-ins
// that take it read it.
class ConnectTimeout {
public:
    static const char* const kParameterName;

    // A decimal number of milliseconds above 0 that fits an int (a leading
    // plus allowed); false, leaving milliseconds alone, for anything else.
    static bool parse(const std::string& value, int& milliseconds);
};
