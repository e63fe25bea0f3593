#include "vuk/common/Logging.h"
#include "vuk/common/VukExport.h"

// Produces one log line inside the plug-in, as a plug-in's own code would.
extern "C" VUK_EXPORT void emitTestLine(const char* text, int number) { Logging() << text << number; }
