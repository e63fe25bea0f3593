/*
 * Exports the plug-in's C entry points. One builds a SocketSerialAdapter for a channel name, two
 * walk a channel-name list that stays empty, and one reports the interface version.
 */
#include <string>
#include <vector>

#include "SocketSerialAdapter.h"
#include "vuk/common/ChannelNameCursor.h"
#include "vuk/common/GuardedExport.h"
#include "vuk/common/SerialAdapterPlugin.h"

// The plug-in's exports besides setLogger and VukDllLog, which the shared
// logging unit provides.

namespace {

// Sockets offer no channel names.
ChannelNameCursor& channelNames() {
    // A function-local static built on first use and shared by getFirstChannelName and
    // getNextChannelName, so next continues from where first began.
    static ChannelNameCursor cursor;
    return cursor;
}

}  // namespace

// The baud rate is passed as 0, and the adapter's constructor leaves that parameter unnamed and
// unused.
extern "C" VUK_EXPORT SerialAdapter* createSerialAdapterInstance(std::string channelName) {
    return guardedExport<SerialAdapter*>(__func__, nullptr,
                                         [&] { return new SocketSerialAdapter(channelName, 0); });
}

extern "C" VUK_EXPORT int getFirstChannelName(std::string& name) {
    // first is handed an empty list on every call, so the cursor restarts over nothing.
    return guardedExport(__func__, 0, [&] { return channelNames().first(std::vector<std::string>(), name); });
}

extern "C" VUK_EXPORT int getNextChannelName(std::string& name) {
    return guardedExport(__func__, 0, [&] { return channelNames().next(name); });
}

extern "C" VUK_EXPORT int getVersion() { return kInterfaceVersion; }
