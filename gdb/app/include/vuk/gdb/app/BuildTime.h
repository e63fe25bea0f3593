#pragma once

#include <ctime>

// Converts the compiler-style build stamps ("Sep 24 2026", "18:19:45") to a
// calendar time through the C library's local-time conversion.
std::time_t buildStampTime(const char* date, const char* time);
