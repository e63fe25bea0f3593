#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "vuk/common/SerialAdapter.h"

// How the relay names the outcome of an IPC operation in its messages: "OK",
// "timeout", "connection_reset", "operation_aborted" or the error's own text.
std::string errorName(const boost::system::error_code& error);

// The adapter's own text for its last failure.
std::string errorDescription(SerialAdapter& adapter);
