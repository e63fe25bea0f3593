#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <vector>

#include "vuk/common/SerialAdapter.h"
#include "vuk/gdb/transport/SerialAsyncWrapper.h"

// The bridge's reading side of one attached adapter. A delimiter read takes
// whatever has arrived in one adapter call; what lies beyond its delimiter
// stays here for the next read on the same adapter. Reads take turns, so each
// gets its bytes in stream order.
class SerialAsyncChannel {
public:
    explicit SerialAsyncChannel(const boost::shared_ptr<SerialAdapter>& adapter);
    SerialAsyncChannel(const SerialAsyncChannel&) = delete;
    SerialAsyncChannel& operator=(const SerialAsyncChannel&) = delete;

    bool belongsTo(const boost::shared_ptr<SerialAdapter>& adapter) const;
    boost::shared_ptr<SerialAdapter> adapter() const { return mAdapter.lock(); }

    SerialAsyncWrapper::ReadOutcome read(const std::atomic<bool>& canceled,
                                         SerialAsyncWrapper::Deadline deadline,
                                         const SerialAsyncWrapper::ReadGoal& goal);

    // Without waiting, on the caller's thread: true with the outcome when
    // what earlier reads left over and what the adapter already holds finish
    // the read; false, keeping every byte for a worker's read, otherwise.
    // With waitMs above 0 it first waits that long for the adapter's next bytes.
    bool tryReadAtOnce(const SerialAsyncWrapper::ReadGoal& goal, SerialAsyncWrapper::ReadOutcome& outcome,
                       unsigned int waitMs);

    // A request went out: its reply is due soon.
    void expectReply() { mMoreDue = true; }
    // Whether bytes are due soon, because a request went out or the last read
    // got all it asked for (a stream in progress), since the last call.
    bool takeMoreDue() { return mMoreDue.exchange(false); }

private:
    // Moves what the goal can use from the front of the bytes to the
    // accumulator and returns whether the goal is reached.
    static bool takeTowards(const SerialAsyncWrapper::ReadGoal& goal, std::vector<char>& bytes,
                            std::vector<char>& accumulated);
    // The peer's end was taken: the read ends as it would on a worker.
    bool takePeerEnd(const SerialAsyncWrapper::ReadGoal& goal, SerialAsyncWrapper::ReadOutcome& outcome);
    // Remembers that a read ended with all it asked for.
    SerialAsyncWrapper::ReadOutcome& completed(SerialAsyncWrapper::ReadOutcome& outcome);
    bool receive(SerialAdapter& adapter, const SerialAsyncWrapper::ReadGoal& goal, std::size_t accumulated,
                 long sliceMs, std::vector<char>& target);

    const boost::weak_ptr<SerialAdapter> mAdapter;
    // Held by the read whose turn it is, which alone touches mCarried.
    boost::timed_mutex mTurn;
    std::vector<char> mCarried;
    std::atomic<bool> mMoreDue;
};
