#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <map>
#include <string>

#include "vuk/common/SerialAdapter.h"

class SerialAdapterWrapper;

// Hands out adapters of the transport plug-ins, loading each library on first
// use and keeping it for the rest of the process. Without a library the
// adapter is a NullSerialAdapter, so callers need no special case.
class SerialAdapterFactory {
public:
    enum SerialAdapterType : int { BoostSerial = 0, IpcSerial = 1, SocketSerial = 2 };

    static SerialAdapterFactory* instance();

    // Never empty; released through the adapter's own destroy().
    static boost::shared_ptr<SerialAdapter> getInstance(int type, const std::string& channelName);
    static int getFirstChannelName(int type, std::string& name);
    static int getNextChannelName(int type, std::string& name);
    static void destroySerialAdapterInstance(SerialAdapter* adapter);
    // Why the last request could not use its plug-in library (the lines to
    // show a user); empty when the library served it.
    static std::string getLastError();

    // "libVuk<transport>.so" for a known type, empty otherwise.
    static std::string libraryName(int type);

    SerialAdapterFactory(const SerialAdapterFactory&) = delete;
    SerialAdapterFactory& operator=(const SerialAdapterFactory&) = delete;

private:
    SerialAdapterFactory() = default;

    boost::shared_ptr<SerialAdapter> thisGetInstance(int type, const std::string& channelName);
    int thisGetFirstChannelName(int type, std::string& name);
    int thisGetNextChannelName(int type, std::string& name);
    std::string thisGetLastError();
    boost::shared_ptr<SerialAdapterWrapper> getWrapper(int type);

    boost::mutex mMutex;
    std::map<int, boost::shared_ptr<SerialAdapterWrapper>> mWrappers;
    std::string mLastError;
};
