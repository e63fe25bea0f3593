/*
 * Wraps a plug-in loaded with boost::dll. Each export is looked up by name on every call and
 * invoked with the signature given here, so a missing symbol only surfaces, as a boost::dll
 * exception, when that function is used. Adapters come back in std::shared_ptr whose deleter hands
 * them to the plug-in's destroy.
 */
#include "vuk/testing/serial/SerialPluginLibrary.h"

#include <boost/dll/library_info.hpp>

SerialPluginLibrary::SerialPluginLibrary(const std::string& path) : mLibrary(path) {}

std::shared_ptr<SerialAdapter> SerialPluginLibrary::createAdapter(const std::string& channel) const {
    SerialAdapter* adapter =
        mLibrary.get<SerialAdapter*(std::string)>("createSerialAdapterInstance")(channel);
    return std::shared_ptr<SerialAdapter>(adapter, [](SerialAdapter* created) { created->destroy(); });
}

int SerialPluginLibrary::getFirstChannelName(std::string& name) const {
    return mLibrary.get<int(std::string&)>("getFirstChannelName")(name);
}

int SerialPluginLibrary::getNextChannelName(std::string& name) const {
    return mLibrary.get<int(std::string&)>("getNextChannelName")(name);
}

int SerialPluginLibrary::getVersion() const { return mLibrary.get<int()>("getVersion")(); }

void SerialPluginLibrary::setLogger(LogSink sink) const { mLibrary.get<void(LogSink)>("setLogger")(sink); }

std::vector<std::string> SerialPluginLibrary::exportedSymbols() const {
    // Lists symbols by reading the file at location(), not the loaded image.
    boost::dll::library_info info(mLibrary.location());
    return info.symbols();
}
