#include "SocketSerialAdapter.h"
#include "vuk/common/SerialAdapterPlugin.h"

// The plug-in's exports besides setLogger and VukDllLog, which the shared
// logging unit provides.

extern "C" VUK_EXPORT SerialAdapter* createSerialAdapterInstance(std::string channelName) {
    return new SocketSerialAdapter(channelName, 0);
}

extern "C" VUK_EXPORT int getFirstChannelName(std::string& name) {
    return SocketSerialAdapter::getFirstChannelName(name);
}

extern "C" VUK_EXPORT int getNextChannelName(std::string& name) {
    return SocketSerialAdapter::getNextChannelName(name);
}

extern "C" VUK_EXPORT int getVersion() { return 256; }
