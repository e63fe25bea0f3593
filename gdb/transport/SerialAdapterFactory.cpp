/*
 * Hands out serial adapters by transport type through one process-wide factory. The static entry
 * points forward to that instance. Its getWrapper() finds or loads the type's plug-in library
 * under a mutex and caches only loads that succeeded. thisGetInstance() always returns an adapter:
 * a null adapter stands in when the library or the plug-in fails. Each adapter it returns is
 * released through its own destroy().
 */
#include "vuk/gdb/transport/SerialAdapterFactory.h"

#include "SerialAdapterWrapper.h"
#include "vuk/common/LoggingProviderInst.h"
#include "vuk/gdb/transport/NullSerialAdapter.h"

// A function-local static is built on the first call and lives until the program exits, so every
// caller shares one cache and one error text.
SerialAdapterFactory* SerialAdapterFactory::instance() {
    static SerialAdapterFactory factory;
    return &factory;
}

boost::shared_ptr<SerialAdapter> SerialAdapterFactory::getInstance(int type, const std::string& channelName) {
    return instance()->thisGetInstance(type, channelName);
}

int SerialAdapterFactory::getFirstChannelName(int type, std::string& name) {
    return instance()->thisGetFirstChannelName(type, name);
}

int SerialAdapterFactory::getNextChannelName(int type, std::string& name) {
    return instance()->thisGetNextChannelName(type, name);
}

std::string SerialAdapterFactory::getLastError() { return instance()->thisGetLastError(); }

void SerialAdapterFactory::destroySerialAdapterInstance(SerialAdapter* adapter) {
    // Freed by the module that allocated it.
    if (adapter) {
        adapter->destroy();
    }
}

// A type without a case here gives an empty library name.
std::string SerialAdapterFactory::libraryName(int type) {
    switch (type) {
        case BoostSerial:
            return "libVukBoostSerial.so";
        case IpcSerial:
            return "libVukIpcSerial.so";
        case SocketSerial:
            return "libVukSocketSerial.so";
        default:
            return std::string();
    }
}

boost::shared_ptr<SerialAdapter> SerialAdapterFactory::thisGetInstance(int type,
                                                                       const std::string& channelName) {
    const boost::shared_ptr<SerialAdapterWrapper> wrapper = getWrapper(type);
    SerialAdapter* adapter = wrapper ? wrapper->createAdapter(channelName) : nullptr;
    // A plug-in that could not make one (it logged why) gets the stand-in too.
    if (!adapter) {
        adapter = new NullSerialAdapter();
    }
    // The deleter passes the pointer to destroySerialAdapterInstance. The adapter is therefore
    // freed by its own destroy() rather than by a delete in this module.
    return boost::shared_ptr<SerialAdapter>(adapter, &SerialAdapterFactory::destroySerialAdapterInstance);
}

int SerialAdapterFactory::thisGetFirstChannelName(int type, std::string& name) {
    const boost::shared_ptr<SerialAdapterWrapper> wrapper = getWrapper(type);
    // Without a loadable library the result is 0 and name is left untouched.
    return wrapper ? wrapper->getFirstChannelName(name) : 0;
}

int SerialAdapterFactory::thisGetNextChannelName(int type, std::string& name) {
    const boost::shared_ptr<SerialAdapterWrapper> wrapper = getWrapper(type);
    return wrapper ? wrapper->getNextChannelName(name) : 0;
}

std::string SerialAdapterFactory::thisGetLastError() {
    // The same mutex guards getWrapper(), which writes mLastError while it loads.
    boost::mutex::scoped_lock lock(mMutex);
    return mLastError;
}

boost::shared_ptr<SerialAdapterWrapper> SerialAdapterFactory::getWrapper(int type) {
    boost::mutex::scoped_lock lock(mMutex);
    // Each lookup clears the previous error, so getLastError() describes only the latest request,
    // even one served from the cache.
    mLastError.clear();
    const auto cached = mWrappers.find(type);
    if (cached != mWrappers.end()) {
        return cached->second;
    }
    // A failed load is not remembered: the next request tries (and reports) again.
    boost::shared_ptr<SerialAdapterWrapper> wrapper(new SerialAdapterWrapper(libraryName(type)));
    if (!wrapper->load()) {
        mLastError = wrapper->getLastError();
        return boost::shared_ptr<SerialAdapterWrapper>();
    }
    // The logger is installed once, right after a successful load and before the wrapper is cached
    // and shared.
    wrapper->setLogger(LogSink(&LoggingProviderInst::logFromDll));
    mWrappers[type] = wrapper;
    return wrapper;
}
