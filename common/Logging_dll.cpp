#include "vuk/common/LoggingProviderInst.h"
#include "vuk/common/SerialAdapterPlugin.h"

// A plug-in's provider: lines go out through VukDllLog to the loader's sink.

void LoggingProviderInst::logFromDll(SeverityLevel level, std::string text, std::string second) {
    log(level, std::move(text), std::move(second));
}

void LoggingProviderInst::thisLog(SeverityLevel level, std::string text, std::string second) {
    VukDllLog(level, std::move(text), std::move(second));
}
