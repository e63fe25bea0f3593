#pragma once

#include <string>

#include "vuk/common/SerialAdapterPlugin.h"

// One transport plug-in library opened by file name, with the four functions
// the loader binds. Until a load succeeds the functions are stand-ins that
// create null adapters and offer no channel names.
class SerialAdapterWrapper {
public:
    explicit SerialAdapterWrapper(const std::string& libraryName);
    SerialAdapterWrapper(const SerialAdapterWrapper&) = delete;
    SerialAdapterWrapper& operator=(const SerialAdapterWrapper&) = delete;
    virtual ~SerialAdapterWrapper();

    // False when the library cannot be used; getLastError() then says why,
    // in the lines a user is shown.
    bool load();
    void unload();
    void setDefaultPointers();
    bool allPointersAreNonNull() const;

    SerialAdapter* createAdapter(const std::string& channelName) const;
    int getFirstChannelName(std::string& name) const;
    int getNextChannelName(std::string& name) const;
    void setLogger(const LogSink& sink) const;
    const std::string& getLastError() const { return mLastError; }

private:
    // Binds every plug-in function, or none.
    bool bindFunctions();

    CreateSerialAdapterInstanceFn mCreate;
    GetChannelNameFn mFirstName;
    GetChannelNameFn mNextName;
    SetLoggerFn mSetLogger;
    void* mHandle;
    std::string mLibraryName;
    std::string mLastError;
};
