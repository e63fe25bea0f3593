#pragma once

#include <chrono>
#include <functional>

// Runs a call that must return, on a thread of its own. True if it returned
// within the limit; false if it took longer but did return. A call still
// running a minute later can never be cleaned up after: the test process
// reports it and ends with a failure.
bool returnsWithin(std::chrono::milliseconds limit, const std::function<void()>& call);
