#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vuk/common/SerialAdapter.h"

class SerialAsyncChannel;

// Runs the blocking reads of one SerialAdapter on two private worker threads,
// hands writes to the adapter at once, and posts every completion to the
// caller's io_context.
class SerialAsyncWrapper {
public:
    typedef boost::chrono::steady_clock Clock;
    typedef Clock::time_point Deadline;
    typedef boost::shared_ptr<SerialAsyncChannel> ChannelRef;

    // What a blocking read ends with: the error (none on success) and the bytes.
    struct ReadOutcome {
        boost::system::error_code error;
        std::vector<char> data;
    };

    // A fixed count of bytes, or everything up to and including a delimiter.
    struct ReadGoal {
        std::size_t count;
        bool byDelimiter;
        char delimiter;
    };

    template <typename Handler>
    class ReadOperation;

    explicit SerialAsyncWrapper(boost::asio::io_context& callerContext);
    SerialAsyncWrapper(const SerialAsyncWrapper&) = delete;
    SerialAsyncWrapper& operator=(const SerialAsyncWrapper&) = delete;
    ~SerialAsyncWrapper();

    static Deadline noDeadline() { return Deadline::max(); }

    // Milliseconds the next adapter wait may take: at most 10, 0 or less once
    // the deadline has passed.
    static long timeSliceMs(Deadline deadline, Clock::time_point now);

    static ReadOutcome readBlocking(const ChannelRef& channel, const std::atomic<bool>& canceled,
                                    Deadline deadline, const ReadGoal& goal);
    static bool tryReadAtOnce(const ChannelRef& channel, const ReadGoal& goal, ReadOutcome& outcome);
    static boost::system::error_code writeBlocking(const boost::shared_ptr<SerialAdapter>& adapter,
                                                   const std::vector<char>& data);

    boost::asio::io_context& getIoContext() { return mCallerContext; }

    void setAdapter(boost::shared_ptr<SerialAdapter> adapter);
    boost::shared_ptr<SerialAdapter> getAdapter() const;
    void cancel();
    bool isCanceled() const { return mCanceled.load(); }

    template <typename ReadHandler>
    void asyncRead(std::size_t count, Deadline deadline, ReadHandler&& handler);
    template <typename ReadHandler>
    void asyncReadUntilDelimiter(char delimiter, Deadline deadline, ReadHandler&& handler);
    template <typename WriteHandler>
    void asyncWrite(const std::vector<char>& data, Deadline deadline, WriteHandler&& handler);

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> CallerWork;

    // Calls the handler with the arguments on a thread running the caller's context.
    template <typename Handler, typename... Args>
    static void postToCaller(const boost::asio::io_context::executor_type& executor, Handler&& handler,
                             Args&&... args) {
        boost::asio::post(executor, [h = std::forward<Handler>(handler),
                                     args = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            std::apply(h, std::move(args));
        });
    }

    static boost::system::error_code aborted() { return boost::asio::error::operation_aborted; }

    // The operation waits for a worker; the token keeps the caller's run() going meanwhile.
    template <typename ReadHandler>
    void startRead(const ReadGoal& goal, Deadline deadline, ReadHandler&& handler);
    CallerWork callerWork() { return CallerWork(mCallerContext.get_executor()); }
    // The channel of the attached adapter; empty while none is attached.
    ChannelRef getChannel() const;

    boost::asio::io_context& mCallerContext;
    boost::asio::io_context mPrivateContext;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWorkGuard;
    boost::thread mWorker1;
    boost::thread mWorker2;
    // Guarded so that a cancel from another thread cannot tear the pointer.
    mutable boost::mutex mAdapterMutex;
    boost::shared_ptr<SerialAdapter> mAdapter;
    // Outlives a cancel, so bytes read ahead reach the next read after the
    // same adapter is attached again.
    ChannelRef mChannel;
    std::atomic<bool> mCanceled;
};

template <typename Handler>
class SerialAsyncWrapper::ReadOperation {
public:
    ReadOperation(ChannelRef channel, CallerWork work, Handler handler, const ReadGoal& goal,
                  Deadline deadline, const std::atomic<bool>* canceled)
        : mChannel(std::move(channel)),
          mWork(std::move(work)),
          mGoal(goal),
          mDeadline(deadline),
          mHandler(std::move(handler)),
          mCanceled(canceled) {}

    void operator()() {
        ReadOutcome outcome = readBlocking(mChannel, *mCanceled, mDeadline, mGoal);
        postToCaller(mWork.get_executor(), std::move(mHandler), outcome.error, std::move(outcome.data));
    }

private:
    ChannelRef mChannel;
    CallerWork mWork;
    ReadGoal mGoal;
    Deadline mDeadline;
    Handler mHandler;
    const std::atomic<bool>* mCanceled;
};

template <typename ReadHandler>
void SerialAsyncWrapper::asyncRead(std::size_t count, Deadline deadline, ReadHandler&& handler) {
    startRead(ReadGoal{count, false, 0}, deadline, std::forward<ReadHandler>(handler));
}

template <typename ReadHandler>
void SerialAsyncWrapper::asyncReadUntilDelimiter(char delimiter, Deadline deadline, ReadHandler&& handler) {
    startRead(ReadGoal{0, true, delimiter}, deadline, std::forward<ReadHandler>(handler));
}

template <typename ReadHandler>
void SerialAsyncWrapper::startRead(const ReadGoal& goal, Deadline deadline, ReadHandler&& handler) {
    ChannelRef channel = getChannel();
    if (!channel) {
        postToCaller(mCallerContext.get_executor(), std::forward<ReadHandler>(handler), aborted(),
                     std::vector<char>());
        return;
    }
    ReadOutcome outcome;
    if (tryReadAtOnce(channel, goal, outcome)) {
        // Everything was there already: no worker needed.
        postToCaller(mCallerContext.get_executor(), std::forward<ReadHandler>(handler), outcome.error,
                     std::move(outcome.data));
        return;
    }
    boost::asio::post(mPrivateContext, ReadOperation<typename std::decay<ReadHandler>::type>(
                                           std::move(channel), callerWork(),
                                           std::forward<ReadHandler>(handler), goal, deadline, &mCanceled));
}

// A send only hands the bytes to the adapter, so it runs on the caller's
// thread; a worker in between would add two thread switches to every request.
// The deadline is accepted for symmetry.
template <typename WriteHandler>
void SerialAsyncWrapper::asyncWrite(const std::vector<char>& data, Deadline, WriteHandler&& handler) {
    postToCaller(mCallerContext.get_executor(), std::forward<WriteHandler>(handler),
                 writeBlocking(getAdapter(), data));
}
