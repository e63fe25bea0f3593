#pragma once

#include <string>

// Names of the loader's shared-memory channels to its relay process: one per
// run, carrying the creating process's id, so that two loaders on one machine
// never meet in one segment.
class RelayChannel {
public:
    // The channel name for this process.
    static std::string nameForThisProcess();

    // Removes the segments of our channels whose creating process is gone (a
    // loader killed before its relay attached leaves one). Segments of live
    // loaders are left alone.
    static void removeStaleSegments();

private:
    // The creating process's id from a channel or segment name; 0 if it is not one of ours.
    static long creatorOf(const std::string& name);
};
