#include "vuk/common/LoggingProviderInst.h"

// The loader's provider: lines are built and then discarded, its own and those
// that arrive from plug-ins alike.

void LoggingProviderInst::logFromDll(SeverityLevel, std::string, std::string) {}

void LoggingProviderInst::thisLog(SeverityLevel, std::string, std::string) {}
