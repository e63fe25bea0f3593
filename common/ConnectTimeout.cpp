/*
 * Reads the connect time-out parameter as a positive int number of milliseconds.
 */
#include "vuk/common/ConnectTimeout.h"

#include <boost/lexical_cast.hpp>

const char* const ConnectTimeout::kParameterName = "connect_timeout_ms";

bool ConnectTimeout::parse(const std::string& value, int& milliseconds) {
    int parsed = 0;
    // Zero, negative numbers and unparsable text all fail.
    if (!boost::conversion::try_lexical_convert(value, parsed) || parsed <= 0) {
        return false;
    }
    milliseconds = parsed;
    return true;
}
