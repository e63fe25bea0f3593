#include "IpcSerialAdapter.h"
#include "vuk/common/SerialAdapterPlugin.h"

// The plug-in's exports besides setLogger and VukDllLog, which the shared
// logging unit provides.

extern "C" VUK_EXPORT SerialAdapter* createSerialAdapterInstance(std::string channelName) {
    return new IpcSerialAdapter(channelName, 0);
}

extern "C" VUK_EXPORT int getFirstChannelName(std::string& name) {
    return IpcSerialAdapter::getFirstChannelName(name);
}

extern "C" VUK_EXPORT int getNextChannelName(std::string& name) {
    return IpcSerialAdapter::getNextChannelName(name);
}

extern "C" VUK_EXPORT int getVersion() { return 16; }
