/*
 * A function-local mutex serialises lines from all threads, and endl flushes each one.
 */
#include "ExtModeReport.h"

#include <iostream>
#include <mutex>

void ExtModeReport::line(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << text << std::endl;
}
