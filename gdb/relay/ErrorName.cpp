/*
 * Turns an error code into the short name the relay prints, falling back to the library's message,
 * and fetches a serial adapter's text for its last error.
 */
#include "ErrorName.h"

#include <boost/asio/error.hpp>

std::string errorName(const boost::system::error_code& error) {
    if (!error) {
        return "OK";
    }
    if (error == boost::asio::error::timed_out) {
        return "timeout";
    }
    if (error == boost::asio::error::connection_reset) {
        return "connection_reset";
    }
    if (error == boost::asio::error::operation_aborted) {
        return "operation_aborted";
    }
    return error.message();
}

std::string errorDescription(SerialAdapter& adapter) {
    std::string description;
    // Receives a detail number that is not used.
    int detail = 0;
    adapter.getErrorDescription(adapter.getErrorCode(), description, &detail);
    return description;
}
