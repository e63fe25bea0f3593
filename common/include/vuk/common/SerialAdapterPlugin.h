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

// What getVersion answers. Nothing checks it: loader and plug-ins are built
// together (above), so there is nothing to negotiate. The socket and serial
// plug-ins answer 256 (0x100: interface 1.0, major and minor byte); the IPC
// plug-in answers 16, the version number its shared-memory layout carries.
const int kInterfaceVersion = 0x100;
const int kIpcLayoutVersion = 16;

// The function-pointer types under which the loader binds the exports.
typedef SerialAdapter* (*CreateSerialAdapterInstanceFn)(std::string);
typedef int (*GetChannelNameFn)(std::string&);
typedef void (*SetLoggerFn)(LogSink);
typedef int (*GetVersionFn)();
typedef void (*VukDllLogFn)(LoggingProvider::SeverityLevel, std::string, std::string);
