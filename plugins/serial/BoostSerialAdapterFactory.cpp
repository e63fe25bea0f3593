#include <string>
#include <vector>

#include "BoostSerialAdapter.h"
#include "SerialPortEnumerator.h"
#include "vuk/common/ChannelNameCursor.h"
#include "vuk/common/GuardedExport.h"
#include "vuk/common/SerialAdapterPlugin.h"

// The plug-in's exports besides setLogger and VukDllLog, which the shared
// logging unit provides.

namespace {

// The serial devices present when the walk started.
ChannelNameCursor& channelNames() {
    static ChannelNameCursor cursor;
    return cursor;
}

}  // namespace

extern "C" VUK_EXPORT SerialAdapter* createSerialAdapterInstance(std::string channelName) {
    return guardedExport<SerialAdapter*>(__func__, nullptr,
                                         [&] { return new BoostSerialAdapter(channelName, 9600); });
}

extern "C" VUK_EXPORT int getFirstChannelName(std::string& name) {
    return guardedExport(__func__, 0, [&] {
        std::vector<std::string> ports;
        SerialPortEnumerator::enumeratePorts(ports);
        return channelNames().first(ports, name);
    });
}

extern "C" VUK_EXPORT int getNextChannelName(std::string& name) {
    return guardedExport(__func__, 0, [&] { return channelNames().next(name); });
}

extern "C" VUK_EXPORT int getVersion() { return kInterfaceVersion; }
