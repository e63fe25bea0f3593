#pragma once

#include <exception>

#include "vuk/common/Logging.h"

// Logs an exception that a plug-in export stopped; one that the log sink
// itself throws is dropped, so that reporting cannot recurse.
inline void reportExportFailure(const char* name, const char* what) noexcept {
    static thread_local bool reporting = false;
    if (reporting) {
        return;
    }
    reporting = true;
    try {
        Logging() << name << ": " << what;
    } catch (...) {
    }
    reporting = false;
}

// Runs the body of a plug-in export: an exception, which must never reach the
// loader, is logged under the export's name and the export returns `failed`.
template <typename Result, typename Body>
Result guardedExport(const char* name, Result failed, Body body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        reportExportFailure(name, e.what());
    } catch (...) {
        reportExportFailure(name, "exception of unknown type");
    }
    return failed;
}

// The same for an export without a result.
template <typename Body>
void guardedExport(const char* name, Body body) noexcept {
    guardedExport(name, 0, [&body] {
        body();
        return 0;
    });
}
