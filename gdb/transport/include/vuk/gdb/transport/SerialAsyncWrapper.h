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
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vuk/common/SerialAdapter.h"

// Runs the blocking calls of one SerialAdapter on two private worker threads
// and posts every completion to the caller's io_context.
class SerialAsyncWrapper {
public:
    typedef boost::chrono::steady_clock Clock;
    typedef Clock::time_point Deadline;
    typedef boost::weak_ptr<SerialAdapter> AdapterRef;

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
    template <typename Handler>
    class ReadUntilDelimiterOperation;
    template <typename Handler>
    class WriteOperation;

    explicit SerialAsyncWrapper(boost::asio::io_context& callerContext);
    SerialAsyncWrapper(const SerialAsyncWrapper&) = delete;
    SerialAsyncWrapper& operator=(const SerialAsyncWrapper&) = delete;
    ~SerialAsyncWrapper();

    static Deadline noDeadline() { return Deadline::max(); }

    // Milliseconds the next adapter wait may take: at most 10, 0 or less once
    // the deadline has passed.
    static long timeSliceMs(Deadline deadline, Clock::time_point now);

    static ReadOutcome readBlocking(const AdapterRef& adapterRef, const std::atomic<bool>& canceled,
                                    Deadline deadline, const ReadGoal& goal);
    static boost::system::error_code writeBlocking(const AdapterRef& adapterRef,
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
    template <typename Operation>
    void queue(Operation&& operation) {
        boost::asio::post(mPrivateContext, std::forward<Operation>(operation));
    }
    CallerWork callerWork() { return CallerWork(mCallerContext.get_executor()); }

    boost::asio::io_context& mCallerContext;
    boost::asio::io_context mPrivateContext;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWorkGuard;
    boost::thread mWorker1;
    boost::thread mWorker2;
    // Guarded so that a cancel from another thread cannot tear the pointer.
    mutable boost::mutex mAdapterMutex;
    boost::shared_ptr<SerialAdapter> mAdapter;
    std::atomic<bool> mCanceled;
};

template <typename Handler>
class SerialAsyncWrapper::ReadOperation {
public:
    ReadOperation(AdapterRef adapter, CallerWork work, Handler handler, std::size_t count, Deadline deadline,
                  const std::atomic<bool>* canceled)
        : mAdapter(std::move(adapter)),
          mWork(std::move(work)),
          mCount(count),
          mDeadline(deadline),
          mHandler(std::move(handler)),
          mCanceled(canceled) {}

    void operator()() {
        ReadOutcome outcome = readBlocking(mAdapter, *mCanceled, mDeadline, ReadGoal{mCount, false, 0});
        postToCaller(mWork.get_executor(), std::move(mHandler), outcome.error, std::move(outcome.data));
    }

private:
    AdapterRef mAdapter;
    CallerWork mWork;
    std::size_t mCount;
    Deadline mDeadline;
    Handler mHandler;
    const std::atomic<bool>* mCanceled;
};

template <typename Handler>
class SerialAsyncWrapper::ReadUntilDelimiterOperation {
public:
    ReadUntilDelimiterOperation(AdapterRef adapter, CallerWork work, Handler handler, char delimiter,
                                Deadline deadline, const std::atomic<bool>* canceled)
        : mAdapter(std::move(adapter)),
          mWork(std::move(work)),
          mDelimiter(delimiter),
          mDeadline(deadline),
          mHandler(std::move(handler)),
          mCanceled(canceled) {}

    void operator()() {
        ReadOutcome outcome = readBlocking(mAdapter, *mCanceled, mDeadline, ReadGoal{0, true, mDelimiter});
        postToCaller(mWork.get_executor(), std::move(mHandler), outcome.error, std::move(outcome.data));
    }

private:
    AdapterRef mAdapter;
    CallerWork mWork;
    char mDelimiter;
    Deadline mDeadline;
    Handler mHandler;
    const std::atomic<bool>* mCanceled;
};

template <typename Handler>
class SerialAsyncWrapper::WriteOperation {
public:
    WriteOperation(AdapterRef adapter, CallerWork work, Handler handler, std::vector<char> data)
        : mAdapter(std::move(adapter)),
          mWork(std::move(work)),
          mData(std::move(data)),
          mHandler(std::move(handler)) {}

    void operator()() {
        postToCaller(mWork.get_executor(), std::move(mHandler), writeBlocking(mAdapter, mData));
    }

private:
    AdapterRef mAdapter;
    CallerWork mWork;
    std::vector<char> mData;
    Handler mHandler;
};

template <typename ReadHandler>
void SerialAsyncWrapper::asyncRead(std::size_t count, Deadline deadline, ReadHandler&& handler) {
    AdapterRef adapter = getAdapter();
    if (adapter.expired()) {
        postToCaller(mCallerContext.get_executor(), std::forward<ReadHandler>(handler), aborted(),
                     std::vector<char>());
        return;
    }
    queue(ReadOperation<typename std::decay<ReadHandler>::type>(
        adapter, callerWork(), std::forward<ReadHandler>(handler), count, deadline, &mCanceled));
}

template <typename ReadHandler>
void SerialAsyncWrapper::asyncReadUntilDelimiter(char delimiter, Deadline deadline, ReadHandler&& handler) {
    AdapterRef adapter = getAdapter();
    if (adapter.expired()) {
        postToCaller(mCallerContext.get_executor(), std::forward<ReadHandler>(handler), aborted(),
                     std::vector<char>());
        return;
    }
    queue(ReadUntilDelimiterOperation<typename std::decay<ReadHandler>::type>(
        adapter, callerWork(), std::forward<ReadHandler>(handler), delimiter, deadline, &mCanceled));
}

// The deadline is accepted for symmetry; a write is one non-blocking send.
template <typename WriteHandler>
void SerialAsyncWrapper::asyncWrite(const std::vector<char>& data, Deadline, WriteHandler&& handler) {
    AdapterRef adapter = getAdapter();
    if (adapter.expired()) {
        postToCaller(mCallerContext.get_executor(), std::forward<WriteHandler>(handler), aborted());
        return;
    }
    queue(WriteOperation<typename std::decay<WriteHandler>::type>(adapter, callerWork(),
                                                                  std::forward<WriteHandler>(handler), data));
}
