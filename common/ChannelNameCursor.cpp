/*
 * Walks a stored name list one name per call, restarted by first and advanced by next, under one
 * mutex.
 */
#include "vuk/common/ChannelNameCursor.h"

#include <utility>

int ChannelNameCursor::first(std::vector<std::string> names, std::string& name) {
    {
        boost::mutex::scoped_lock lock(mMutex);
        mNames = std::move(names);
        mIndex = 0;
    }
    // The lock is released first, because next takes the same non-recursive mutex again.
    return next(name);
}

int ChannelNameCursor::next(std::string& name) {
    boost::mutex::scoped_lock lock(mMutex);
    if (mIndex >= mNames.size()) {
        return 0;
    }
    name = mNames[mIndex++];
    return 1;
}
