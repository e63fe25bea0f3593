#include "vuk/gdb/transport/SerialAsyncWrapper.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <limits>

namespace {

const long kFullSliceMs = 10;

}  // namespace

SerialAsyncWrapper::SerialAsyncWrapper(boost::asio::io_context& callerContext)
    : mCallerContext(callerContext),
      mWorkGuard(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
          mPrivateContext.get_executor())),
      mWorker1([this] { mPrivateContext.run(); }),
      mWorker2([this] { mPrivateContext.run(); }),
      mCanceled(false) {}

SerialAsyncWrapper::~SerialAsyncWrapper() {
    // Running reads notice the flag at their next slice; queued ones never run.
    cancel();
    mWorkGuard.reset();
    mPrivateContext.stop();
    mWorker1.join();
    mWorker2.join();
}

void SerialAsyncWrapper::setAdapter(boost::shared_ptr<SerialAdapter> adapter) {
    boost::mutex::scoped_lock lock(mAdapterMutex);
    mAdapter = std::move(adapter);
    mCanceled = false;
}

boost::shared_ptr<SerialAdapter> SerialAsyncWrapper::getAdapter() const {
    boost::mutex::scoped_lock lock(mAdapterMutex);
    return mAdapter;
}

void SerialAsyncWrapper::cancel() {
    boost::mutex::scoped_lock lock(mAdapterMutex);
    mAdapter.reset();
    mCanceled = true;
}

long SerialAsyncWrapper::timeSliceMs(Deadline deadline, Clock::time_point now) {
    if (deadline == noDeadline()) {
        return kFullSliceMs;
    }
    const boost::chrono::nanoseconds remaining = deadline - now;
    if (remaining.count() > 10999999) {
        return kFullSliceMs;
    }
    return static_cast<long>(boost::chrono::duration_cast<boost::chrono::milliseconds>(remaining).count());
}

SerialAsyncWrapper::ReadOutcome SerialAsyncWrapper::readBlocking(const AdapterRef& adapterRef,
                                                                 const std::atomic<bool>& canceled,
                                                                 Deadline deadline, const ReadGoal& goal) {
    ReadOutcome outcome;
    std::vector<char>& accumulated = outcome.data;
    // A counted read hands over nothing on failure; a delimiter read the bytes so far.
    auto fail = [&](boost::asio::error::basic_errors error) {
        outcome.error = error;
        if (!goal.byDelimiter) {
            accumulated.clear();
        }
        return outcome;
    };
    auto done = [&]() { return !goal.byDelimiter && accumulated.size() >= goal.count; };
    if (!goal.byDelimiter) {
        accumulated.reserve(goal.count);
    }
    std::vector<char> chunk;
    for (;;) {
        const long sliceMs = timeSliceMs(deadline, Clock::now());
        const boost::shared_ptr<SerialAdapter> adapter = adapterRef.lock();
        if (!adapter || canceled.load()) {
            return fail(boost::asio::error::operation_aborted);
        }
        if (done()) {
            return outcome;
        }
        if (sliceMs <= 0) {
            return fail(boost::asio::error::timed_out);
        }
        const std::size_t wanted = goal.byDelimiter
                                       ? 1
                                       : std::min<std::size_t>(goal.count - accumulated.size(),
                                                               std::numeric_limits<unsigned short>::max());
        chunk.clear();
        if (!adapter->getReceived(chunk, static_cast<unsigned short>(wanted),
                                  static_cast<unsigned int>(sliceMs))) {
            continue;
        }
        if (chunk.empty()) {
            return fail(boost::asio::error::connection_reset);
        }
        for (char byte : chunk) {
            accumulated.push_back(byte);
            if (goal.byDelimiter && byte == goal.delimiter) {
                return outcome;
            }
        }
        if (done()) {
            return outcome;
        }
    }
}

boost::system::error_code SerialAsyncWrapper::writeBlocking(const AdapterRef& adapterRef,
                                                            const std::vector<char>& data) {
    const boost::shared_ptr<SerialAdapter> adapter = adapterRef.lock();
    if (!adapter) {
        return boost::asio::error::operation_aborted;
    }
    // A refused send means the connection is gone; saying so keeps a caller
    // from waiting for an answer to bytes that never left.
    if (!adapter->send(data)) {
        return boost::asio::error::connection_reset;
    }
    return boost::system::error_code();
}
