#pragma once

#include <string>

#include "vuk/common/LoggingProvider.h"

// The module's provider singleton. Which unit implements it decides where lines
// go: Logging_silent.cpp discards them, Logging_dll.cpp forwards them to the
// sink the loader installed in the plug-in.
class LoggingProviderInst : public LoggingProvider {
public:
    static LoggingProviderInst* instance();
    static void log(SeverityLevel level, std::string text, std::string second);
    static void logFromDll(SeverityLevel level, std::string text, std::string second);
    static void flush();

    void thisLog(SeverityLevel level, std::string text, std::string second);
    void thisFlush();

private:
    LoggingProviderInst() = default;
};
