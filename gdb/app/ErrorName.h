#pragma once

#include <boost/system/error_code.hpp>
#include <string>

// How the relay names the outcome of an IPC operation in its messages: "OK",
// "timeout", "connection_reset", "operation_aborted" or the error's own text.
std::string errorName(const boost::system::error_code& error);
