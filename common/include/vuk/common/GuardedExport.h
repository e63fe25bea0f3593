#pragma once

#include <exception>

#include "vuk/common/Logging.h"

// Runs the body of a plug-in export: an exception, which must never reach the
// loader, is logged under the export's name and the export returns `failed`.
template <typename Result, typename Body>
Result guardedExport(const char* name, Result failed, Body body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            Logging() << name << ": " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            Logging() << name << ": exception of unknown type";
        } catch (...) {
        }
    }
    return failed;
}
