#pragma once

#include <string>

#include "vuk/common/LoggingProvider.h"
#include "vuk/common/SerialAdapter.h"
#include "vuk/common/VukExport.h"

// The functions with C linkage every transport plug-in exports. They pass
// standard-library and Boost types, so the loader and the plug-ins must be
// built with one compiler, one standard library and one Boost.
extern "C" {
VUK_EXPORT SerialAdapter* createSerialAdapterInstance(std::string channelName);
VUK_EXPORT int getFirstChannelName(std::string& name);
VUK_EXPORT int getNextChannelName(std::string& name);
VUK_EXPORT void setLogger(LogSink sink);
VUK_EXPORT int getVersion();
VUK_EXPORT void VukDllLog(LoggingProvider::SeverityLevel level, std::string text, std::string second);
}

// The function-pointer types under which the loader binds the exports.
typedef SerialAdapter* (*CreateSerialAdapterInstanceFn)(std::string);
typedef int (*GetChannelNameFn)(std::string&);
typedef void (*SetLoggerFn)(LogSink);
typedef int (*GetVersionFn)();
typedef void (*VukDllLogFn)(LoggingProvider::SeverityLevel, std::string, std::string);
