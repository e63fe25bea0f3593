/*
 * Implements the wrapper's non-template part. Construction starts two threads running the private
 * context, and a work guard keeps that context open until destruction. setAdapter, cancel and the
 * getters share one mutex over the adapter and its channel. The channel is replaced only when a
 * different adapter is attached, so bytes read ahead survive a cancel and a reattach of the same
 * adapter. Writes go straight to the adapter and mark a reply as due on the channel, which
 * replyWaitMs later turns into a short wait on the caller's thread.
 */
#include "vuk/gdb/transport/SerialAsyncWrapper.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include "SerialAsyncChannel.h"

namespace {

// The cap timeSliceMs returns, both without a deadline and with more than about 11 ms left.
const long kFullSliceMs = 10;
const long kReplyWaitMs = 1;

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
    // Dropping the guard lets run() return once the context is idle; stop() makes it return
    // without running queued reads, so both joins finish.
    mWorkGuard.reset();
    mPrivateContext.stop();
    mWorker1.join();
    mWorker2.join();
}

void SerialAsyncWrapper::setAdapter(boost::shared_ptr<SerialAdapter> adapter) {
    boost::mutex::scoped_lock lock(mAdapterMutex);
    // Attaching null keeps the old channel, and reattaching the same adapter keeps its carried
    // bytes.
    if (adapter && !(mChannel && mChannel->belongsTo(adapter))) {
        mChannel = boost::make_shared<SerialAsyncChannel>(adapter);
    }
    mAdapter = std::move(adapter);
    mCanceled = false;
}

boost::shared_ptr<SerialAdapter> SerialAsyncWrapper::getAdapter() const {
    boost::mutex::scoped_lock lock(mAdapterMutex);
    return mAdapter;
}

SerialAsyncWrapper::ChannelRef SerialAsyncWrapper::getChannel() const {
    boost::mutex::scoped_lock lock(mAdapterMutex);
    return mAdapter ? mChannel : ChannelRef();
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
    // At or below this, the remainder is truncated to whole milliseconds: 7.9 ms gives 7, and a
    // passed deadline gives a negative count.
    if (remaining.count() > 10999999) {
        return kFullSliceMs;
    }
    return static_cast<long>(boost::chrono::duration_cast<boost::chrono::milliseconds>(remaining).count());
}

SerialAsyncWrapper::ReadOutcome SerialAsyncWrapper::readBlocking(const ChannelRef& channel,
                                                                 const std::atomic<bool>& canceled,
                                                                 Deadline deadline, const ReadGoal& goal) {
    return channel->read(canceled, deadline, goal);
}

bool SerialAsyncWrapper::tryReadAtOnce(const ChannelRef& channel, const ReadGoal& goal, ReadOutcome& outcome,
                                       unsigned int waitMs) {
    return channel->tryReadAtOnce(goal, outcome, waitMs);
}

unsigned int SerialAsyncWrapper::replyWaitMs(const ChannelRef& channel, Deadline deadline,
                                             Clock::time_point now) {
    // takeMoreDue clears the flag, so only the first read after a request or a full read gets a
    // wait.
    if (!channel->takeMoreDue()) {
        return 0;
    }
    // Clamped to 0..1: with 0.4 ms left, timeSliceMs gives 0, so the read goes straight to a
    // worker.
    return static_cast<unsigned int>(std::max(0L, std::min(kReplyWaitMs, timeSliceMs(deadline, now))));
}

boost::system::error_code SerialAsyncWrapper::write(const std::vector<char>& data) {
    const boost::shared_ptr<SerialAdapter> adapter = getAdapter();
    if (!adapter) {
        return boost::asio::error::operation_aborted;
    }
    // A refused send means the connection is gone; saying so keeps a caller
    // from waiting for an answer to bytes that never left.
    if (!adapter->send(data)) {
        return boost::asio::error::connection_reset;
    }
    if (const ChannelRef channel = getChannel()) {
        channel->expectReply();
    }
    return boost::system::error_code();
}
