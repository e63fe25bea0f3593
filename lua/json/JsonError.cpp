/*
 * Formats a conversion error into a fixed buffer; set always returns false.
 */
#include "vuk/lua/json/JsonError.h"

#include <cstdarg>
#include <cstdio>

namespace vuk::json {

bool Error::set(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(mMessage, sizeof(mMessage), format, args);
    va_end(args);
    // A format yielding no text still leaves a message.
    if (empty()) {
        std::snprintf(mMessage, sizeof(mMessage), "conversion failed");
    }
    return false;
}

}  // namespace vuk::json
