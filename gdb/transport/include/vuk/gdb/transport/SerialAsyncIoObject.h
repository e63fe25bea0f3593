/*
 * Gives the wrapper the shape of an Asio I/O object. basic_io_object asks the service to construct
 * one shared wrapper per object, and each call here forwards to it. Reads run on the wrapper's
 * workers unless their bytes are already at hand, and writes go to the adapter at once; every
 * handler is posted through the io_context passed in. cancel detaches the adapter, and setAdapter
 * attaches one again and clears the canceled state.
 */
#pragma once

#include <boost/asio/basic_io_object.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "vuk/common/SerialAdapter.h"
#include "vuk/gdb/transport/SerialAsyncService.h"
#include "vuk/gdb/transport/SerialAsyncWrapper.h"

// A SerialAdapter as an Asio I/O object: blocking adapter calls run on the
// wrapper's worker threads, completion handlers on the caller's io_context.
template <typename Service>
class BasicSerialAsyncIoObject : public boost::asio::basic_io_object<Service> {
public:
    typedef SerialAsyncWrapper::Deadline Deadline;

    explicit BasicSerialAsyncIoObject(boost::asio::io_context& ioContext)
        : boost::asio::basic_io_object<Service>(ioContext) {}

    static Deadline noDeadline() { return SerialAsyncWrapper::noDeadline(); }

    boost::asio::io_context& getIoContext() { return impl()->getIoContext(); }

    void setAdapter(boost::shared_ptr<SerialAdapter> adapter) { impl()->setAdapter(std::move(adapter)); }
    boost::shared_ptr<SerialAdapter> getAdapter() const { return impl()->getAdapter(); }
    void cancel() { impl()->cancel(); }
    bool isCanceled() const { return impl()->isCanceled(); }

    // handler(const boost::system::error_code&, std::vector<char>)
    template <typename ReadHandler>
    void asyncRead(std::size_t count, Deadline deadline, ReadHandler&& handler) {
        impl()->asyncRead(count, deadline, std::forward<ReadHandler>(handler));
    }

    // handler(const boost::system::error_code&, std::vector<char>)
    template <typename ReadHandler>
    void asyncReadUntilDelimiter(char delimiter, Deadline deadline, ReadHandler&& handler) {
        impl()->asyncReadUntilDelimiter(delimiter, deadline, std::forward<ReadHandler>(handler));
    }

    // handler(const boost::system::error_code&)
    template <typename WriteHandler>
    void asyncWrite(const std::vector<char>& data, Deadline deadline, WriteHandler&& handler) {
        impl()->asyncWrite(data, deadline, std::forward<WriteHandler>(handler));
    }

private:
    // The implementation is a shared pointer to the wrapper, so const methods here can still reach
    // the wrapper's non-const members.
    const typename Service::implementation_type& impl() const { return this->get_implementation(); }
};

// The type callers use: one SerialAsyncService per io_context, and one wrapper per object.
typedef BasicSerialAsyncIoObject<SerialAsyncService<SerialAsyncWrapper>> SerialAsyncIoObject;
