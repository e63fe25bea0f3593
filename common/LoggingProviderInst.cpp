#include "LoggingProviderInst.h"

#include <utility>

// The provider-independent half; thisLog and logFromDll come from the unit
// (Logging_silent or Logging_dll) the module links.

LoggingProviderInst* LoggingProviderInst::instance() {
    static LoggingProviderInst* provider = new LoggingProviderInst();  // never destroyed: lines may come at exit
    return provider;
}

void LoggingProviderInst::log(SeverityLevel level, std::string text, std::string second) {
    instance()->thisLog(level, std::move(text), std::move(second));
}

void LoggingProviderInst::flush() { instance()->thisFlush(); }

void LoggingProviderInst::thisFlush() {}
