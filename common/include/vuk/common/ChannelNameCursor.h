#pragma once

#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <string>
#include <vector>

// The walk through the channel names a plug-in offers, behind its exports
// getFirstChannelName and getNextChannelName: one per plug-in, shared by all
// its callers.
class ChannelNameCursor {
public:
    ChannelNameCursor() = default;
    ChannelNameCursor(const ChannelNameCursor&) = delete;
    ChannelNameCursor& operator=(const ChannelNameCursor&) = delete;

    // Starts over with these names; 1 and the first one in name, or 0 and
    // name left alone when there are none.
    int first(std::vector<std::string> names, std::string& name);
    int next(std::string& name);

private:
    boost::mutex mMutex;
    std::vector<std::string> mNames;
    std::size_t mIndex = 0;
};
