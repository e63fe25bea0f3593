#pragma once

#include <boost/dll/shared_library.hpp>
#include <memory>
#include <string>
#include <vector>

#include "vuk/common/SerialAdapterPlugin.h"

// A transport plug-in loaded from its file, reached only through its exports
// as the loader reaches it. Adapters it creates are released with destroy.
class SerialPluginLibrary {
public:
    explicit SerialPluginLibrary(const std::string& path);

    std::shared_ptr<SerialAdapter> createAdapter(const std::string& channel) const;
    int getFirstChannelName(std::string& name) const;
    int getNextChannelName(std::string& name) const;
    int getVersion() const;
    void setLogger(LogSink sink) const;
    // Every symbol the library lets other modules see.
    std::vector<std::string> exportedSymbols() const;

private:
    boost::dll::shared_library mLibrary;
};
