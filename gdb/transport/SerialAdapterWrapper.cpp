/*
 * Opens a transport plug-in library with dlopen() and binds its four entry points by name. Local
 * fallbacks stand in for them: they create null adapters, offer no channel names and ignore a
 * logger. The constructor installs the fallbacks, and load() keeps the library's functions only
 * when it opens and all four symbols resolve. unload(), also run by the destructor, closes the
 * library and puts the fallbacks back. The forwarding methods call whichever set is current, so
 * they work whether or not a load succeeded.
 */
#include "SerialAdapterWrapper.h"

#include <dlfcn.h>

#include "vuk/common/Logging.h"
#include "vuk/gdb/transport/NullSerialAdapter.h"

namespace {

SerialAdapter* createNullAdapter(std::string) { return new NullSerialAdapter(); }

int noChannelName(std::string&) { return 0; }

void ignoreLogger(LogSink) {}

// A symbol that is not found gives a null pointer, which allPointersAreNonNull() detects.
template <typename Function>
Function lookUp(void* handle, const char* name) {
    return reinterpret_cast<Function>(dlsym(handle, name));
}

}  // namespace

SerialAdapterWrapper::SerialAdapterWrapper(const std::string& libraryName)
    : mHandle(nullptr), mLibraryName(libraryName) {
    setDefaultPointers();
}

SerialAdapterWrapper::~SerialAdapterWrapper() {
    Logging() << "~SerialAdapterWrapper()";
    unload();
}

bool SerialAdapterWrapper::load() {
    // A bare file name: found through the executable's run path, i.e. beside it
    // or in its plugins/ directory in the build tree, in lib/vuk/plugins/ once installed.
    mHandle = dlopen(mLibraryName.c_str(), RTLD_LAZY);
    // dlerror() may return null, in which case the message carries an empty error text.
    if (!mHandle) {
        const char* error = dlerror();
        mLastError = "Unable to load adapter DLL: " + mLibraryName + "\nError: " + (error ? error : "") + " ";
        setDefaultPointers();
        return false;
    }
    if (!bindFunctions()) {
        mLastError = "Unable to obtain function pointers for adapter DLL: " + mLibraryName;
        setDefaultPointers();
        return false;
    }
    mLastError.clear();
    Logging() << "Loaded adapter DLL: " << mLibraryName;
    return true;
}

bool SerialAdapterWrapper::bindFunctions() {
    mCreate = lookUp<CreateSerialAdapterInstanceFn>(mHandle, "createSerialAdapterInstance");
    mFirstName = lookUp<GetChannelNameFn>(mHandle, "getFirstChannelName");
    mNextName = lookUp<GetChannelNameFn>(mHandle, "getNextChannelName");
    mSetLogger = lookUp<SetLoggerFn>(mHandle, "setLogger");
    return allPointersAreNonNull();
}

void SerialAdapterWrapper::unload() {
    if (!mHandle) {
        return;
    }
    dlclose(mHandle);
    mHandle = nullptr;
    setDefaultPointers();
    Logging() << "SerialAdapterWrapper Handle unloaded.";
}

void SerialAdapterWrapper::setDefaultPointers() {
    mCreate = &createNullAdapter;
    mFirstName = &noChannelName;
    mNextName = &noChannelName;
    mSetLogger = &ignoreLogger;
}

bool SerialAdapterWrapper::allPointersAreNonNull() const {
    return mCreate && mFirstName && mNextName && mSetLogger;
}

SerialAdapter* SerialAdapterWrapper::createAdapter(const std::string& channelName) const {
    return mCreate(channelName);
}

int SerialAdapterWrapper::getFirstChannelName(std::string& name) const { return mFirstName(name); }

int SerialAdapterWrapper::getNextChannelName(std::string& name) const { return mNextName(name); }

void SerialAdapterWrapper::setLogger(const LogSink& sink) const { mSetLogger(sink); }
