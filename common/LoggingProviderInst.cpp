#include "vuk/common/LoggingProviderInst.h"

#include <new>
#include <utility>

// The provider-independent half; thisLog and logFromDll come from the unit
// (Logging_silent or Logging_dll) the module links.

LoggingProviderInst* LoggingProviderInst::instance() {
    // Never destroyed, since lines may still come during exit; kept in static
    // storage rather than on the heap so an unloaded plug-in leaves nothing behind.
    alignas(LoggingProviderInst) static unsigned char storage[sizeof(LoggingProviderInst)];
    static LoggingProviderInst* provider = new (storage) LoggingProviderInst();
    return provider;
}

void LoggingProviderInst::log(SeverityLevel level, std::string text, std::string second) {
    instance()->thisLog(level, std::move(text), std::move(second));
}

void LoggingProviderInst::flush() { instance()->thisFlush(); }

void LoggingProviderInst::thisFlush() {}
