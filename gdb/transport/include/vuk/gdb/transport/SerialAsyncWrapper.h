#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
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
// caller's io_context. Owned through a boost::shared_ptr.
class SerialAsyncWrapper : public boost::enable_shared_from_this<SerialAsyncWrapper> {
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
    // With waitMs above 0, waits that long for the adapter's next bytes first.
    static bool tryReadAtOnce(const ChannelRef& channel, const ReadGoal& goal, ReadOutcome& outcome,
                              unsigned int waitMs = 0);
    // How long a read started while bytes are due (right after a request, or
    // after a read that got all it asked for) waits on the caller's thread
    // before a worker takes it over: up to a millisecond, 0 when the deadline
    // is closer or nothing is due.
    static unsigned int replyWaitMs(const ChannelRef& channel, Deadline deadline, Clock::time_point now);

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
    template <typename Handler>
    void waitForReply(ChannelRef channel, const ReadGoal& goal, Deadline deadline, unsigned int waitMs,
                      Handler handler);
    template <typename Handler>
    void postToWorker(ChannelRef channel, const ReadGoal& goal, Deadline deadline, Handler handler);
    CallerWork callerWork() { return CallerWork(mCallerContext.get_executor()); }
    // Hands the bytes to the attached adapter; its reply is then due.
    boost::system::error_code write(const std::vector<char>& data);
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
    typedef typename std::decay<ReadHandler>::type Handler;
    const unsigned int waitMs = replyWaitMs(channel, deadline, Clock::now());
    if (waitMs > 0) {
        waitForReply(std::move(channel), goal, deadline, waitMs, Handler(std::forward<ReadHandler>(handler)));
        return;
    }
    postToWorker(std::move(channel), goal, deadline, Handler(std::forward<ReadHandler>(handler)));
}

// Bytes that come within a moment wake the caller's own thread, blocked in
// the adapter, instead of a worker that would then have to wake it; later
// ones are a worker's. The wait runs as a step of the caller's context,
// so the starting call still returns at once.
template <typename Handler>
void SerialAsyncWrapper::waitForReply(ChannelRef channel, const ReadGoal& goal, Deadline deadline,
                                      unsigned int waitMs, Handler handler) {
    const boost::weak_ptr<SerialAsyncWrapper> weakSelf = shared_from_this();
    boost::asio::post(mCallerContext,
                      [weakSelf, channel, goal, deadline, waitMs, handler = std::move(handler)]() mutable {
                          // Gone with its I/O object, like an operation still queued for a worker.
                          const boost::shared_ptr<SerialAsyncWrapper> self = weakSelf.lock();
                          if (!self) {
                              return;
                          }
                          ReadOutcome outcome;
                          if (!self->mCanceled && tryReadAtOnce(channel, goal, outcome, waitMs)) {
                              handler(outcome.error, std::move(outcome.data));
                              return;
                          }
                          self->postToWorker(std::move(channel), goal, deadline, std::move(handler));
                      });
}

template <typename Handler>
void SerialAsyncWrapper::postToWorker(ChannelRef channel, const ReadGoal& goal, Deadline deadline,
                                      Handler handler) {
    boost::asio::post(mPrivateContext,
                      ReadOperation<Handler>(std::move(channel), callerWork(), std::move(handler), goal,
                                             deadline, &mCanceled));
}

// A send only hands the bytes to the adapter, so it runs on the caller's
// thread; a worker in between would add two thread switches to every request.
// The deadline is accepted for symmetry.
template <typename WriteHandler>
void SerialAsyncWrapper::asyncWrite(const std::vector<char>& data, Deadline, WriteHandler&& handler) {
    const boost::system::error_code error = write(data);
    postToCaller(mCallerContext.get_executor(), std::forward<WriteHandler>(handler), error);
}
