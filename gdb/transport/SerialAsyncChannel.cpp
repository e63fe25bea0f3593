#include "SerialAsyncChannel.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/thread/locks.hpp>
#include <limits>

namespace {

// The most one adapter call can carry.
const std::size_t kMaxCallCount = std::numeric_limits<unsigned short>::max();
// A delimiter read gives up on a peer that sends more than this without one.
const std::size_t kMaxDelimitedBytes = 1024 * 1024;

}  // namespace

SerialAsyncChannel::SerialAsyncChannel(const boost::shared_ptr<SerialAdapter>& adapter)
    : mAdapter(adapter), mMoreDue(false) {}

bool SerialAsyncChannel::belongsTo(const boost::shared_ptr<SerialAdapter>& adapter) const {
    return adapter && mAdapter.lock() == adapter;
}

SerialAsyncWrapper::ReadOutcome SerialAsyncChannel::read(const std::atomic<bool>& canceled,
                                                         SerialAsyncWrapper::Deadline deadline,
                                                         const SerialAsyncWrapper::ReadGoal& goal) {
    SerialAsyncWrapper::ReadOutcome outcome;
    std::vector<char>& accumulated = outcome.data;
    // A counted read hands over nothing on failure; a delimiter read the bytes so far.
    auto fail = [&](boost::asio::error::basic_errors error) {
        outcome.error = error;
        if (!goal.byDelimiter) {
            accumulated.clear();
        }
        return outcome;
    };
    if (!goal.byDelimiter) {
        accumulated.reserve(goal.count);
    }
    boost::unique_lock<boost::timed_mutex> turn(mTurn, boost::defer_lock);
    for (;;) {
        const long sliceMs = SerialAsyncWrapper::timeSliceMs(deadline, SerialAsyncWrapper::Clock::now());
        const boost::shared_ptr<SerialAdapter> adapter = mAdapter.lock();
        if (!adapter || canceled.load()) {
            return fail(boost::asio::error::operation_aborted);
        }
        if (sliceMs <= 0) {
            return fail(boost::asio::error::timed_out);
        }
        if (!turn.owns_lock()) {
            // Waiting for the turn in slices keeps the deadline and the cancel flag in view.
            if (turn.try_lock_for(boost::chrono::milliseconds(sliceMs)) &&
                takeTowards(goal, mCarried, accumulated)) {
                return completed(outcome);
            }
            continue;
        }
        if (goal.byDelimiter && accumulated.size() >= kMaxDelimitedBytes) {
            return fail(boost::asio::error::message_size);
        }
        // Everything carried was taken before the adapter is asked, so a
        // counted read can take its bytes in place and a delimiter read can
        // leave what lies beyond the delimiter where it lands.
        std::vector<char>& target = goal.byDelimiter ? mCarried : accumulated;
        const std::size_t before = target.size();
        if (!receive(*adapter, goal, accumulated.size(), sliceMs, target)) {
            continue;
        }
        if (target.size() == before) {
            return fail(boost::asio::error::connection_reset);
        }
        if (takeTowards(goal, mCarried, accumulated)) {
            return completed(outcome);
        }
    }
}

bool SerialAsyncChannel::tryReadAtOnce(const SerialAsyncWrapper::ReadGoal& goal,
                                       SerialAsyncWrapper::ReadOutcome& outcome, unsigned int waitMs) {
    boost::unique_lock<boost::timed_mutex> turn(mTurn, boost::try_to_lock);
    const boost::shared_ptr<SerialAdapter> adapter = mAdapter.lock();
    if (!turn.owns_lock() || !adapter) {
        return false;
    }
    const std::size_t uncarried = goal.count > mCarried.size() ? goal.count - mCarried.size() : 0;
    const std::size_t awaited = goal.byDelimiter ? 1 : std::min(uncarried, kMaxCallCount);
    if (waitMs > 0 && awaited > 0) {
        const std::size_t before = mCarried.size();
        if (adapter->getReceived(mCarried, static_cast<unsigned short>(awaited), waitMs) &&
            mCarried.size() == before) {
            return takePeerEnd(goal, outcome);
        }
    }
    // The adapter is asked only when what it holds can finish the read, and
    // then without waiting; its bytes join the carried ones in order.
    const std::size_t available = static_cast<std::size_t>(std::max(0, adapter->numReceivedCharsAvailable()));
    const std::size_t missing = goal.count > mCarried.size() ? goal.count - mCarried.size() : 0;
    const std::size_t wanted = std::min(goal.byDelimiter ? available : missing, kMaxCallCount);
    if (wanted > 0 && available >= wanted) {
        const std::size_t before = mCarried.size();
        if (adapter->getReceived(mCarried, static_cast<unsigned short>(wanted), 0) &&
            mCarried.size() == before) {
            return takePeerEnd(goal, outcome);
        }
    }
    if (takeTowards(goal, mCarried, outcome.data)) {
        completed(outcome);
        return true;
    }
    // Not enough: everything carried went over, in order, so it all goes back.
    mCarried.swap(outcome.data);
    return false;
}

SerialAsyncWrapper::ReadOutcome& SerialAsyncChannel::completed(SerialAsyncWrapper::ReadOutcome& outcome) {
    mMoreDue = true;
    return outcome;
}

bool SerialAsyncChannel::takePeerEnd(const SerialAsyncWrapper::ReadGoal& goal,
                                     SerialAsyncWrapper::ReadOutcome& outcome) {
    outcome.error = boost::asio::error::connection_reset;
    if (goal.byDelimiter) {
        outcome.data.swap(mCarried);
    }
    mCarried.clear();
    return true;
}

bool SerialAsyncChannel::takeTowards(const SerialAsyncWrapper::ReadGoal& goal, std::vector<char>& bytes,
                                     std::vector<char>& accumulated) {
    std::vector<char>::iterator end = bytes.end();
    bool reached = false;
    if (goal.byDelimiter) {
        end = std::find(bytes.begin(), bytes.end(), goal.delimiter);
        reached = end != bytes.end();
        end += reached ? 1 : 0;
    } else {
        const std::size_t missing = goal.count - accumulated.size();
        end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(missing, bytes.size()));
        reached = missing <= bytes.size();
    }
    accumulated.insert(accumulated.end(), bytes.begin(), end);
    bytes.erase(bytes.begin(), end);
    return reached;
}

bool SerialAsyncChannel::receive(SerialAdapter& adapter, const SerialAsyncWrapper::ReadGoal& goal,
                                 std::size_t accumulated, long sliceMs, std::vector<char>& target) {
    if (!goal.byDelimiter) {
        // Asking for all that is missing wakes this thread once, when it is there.
        const std::size_t missing = std::min(goal.count - accumulated, kMaxCallCount);
        return adapter.getReceived(target, static_cast<unsigned short>(missing),
                                   static_cast<unsigned int>(sliceMs));
    }
    // The delimiter can come anywhere: take everything that has arrived, or
    // wait for the next byte when nothing has.
    const int available = adapter.numReceivedCharsAvailable();
    if (available > 0) {
        const std::size_t count = std::min(static_cast<std::size_t>(available), kMaxCallCount);
        return adapter.getReceived(target, static_cast<unsigned short>(count), 0);
    }
    return adapter.getReceived(target, 1, static_cast<unsigned int>(sliceMs));
}
