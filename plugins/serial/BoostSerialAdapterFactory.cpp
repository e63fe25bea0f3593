#include <exception>

#include "BoostSerialAdapter.h"
#include "vuk/common/SerialAdapterPlugin.h"

// The plug-in's exports besides setLogger and VukDllLog, which the shared
// logging unit provides.

extern "C" VUK_EXPORT SerialAdapter* createSerialAdapterInstance(std::string channelName) {
    return new BoostSerialAdapter(channelName, 9600);
}

extern "C" VUK_EXPORT int getFirstChannelName(std::string& name) {
    try {
        return BoostSerialAdapter::getFirstChannelName(name);
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" VUK_EXPORT int getNextChannelName(std::string& name) {
    return BoostSerialAdapter::getNextChannelName(name);
}

extern "C" VUK_EXPORT int getVersion() { return 256; }
