#include "vuk/common/GuardedExport.h"
#include "vuk/common/SerialAdapterPlugin.h"

// The plug-in end of the logging bridge, linked into every plug-in.
// Set once by the loader right after loading, before any adapter exists.
static LogSink LogHandler;

extern "C" VUK_EXPORT void setLogger(LogSink sink) {
    guardedExport(__func__, [&sink] { LogHandler = sink; });
}

// Not guarded like the other exports: its one caller, the plug-in's Logging,
// catches what a failing sink throws, and a report of that failure would only
// go to the same sink again.
extern "C" VUK_EXPORT void VukDllLog(LoggingProvider::SeverityLevel level, std::string text,
                                     std::string second) {
    if (!LogHandler.empty()) {
        LogHandler(level, std::move(text), std::move(second));
    }
}
