#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

// The io_context service behind the bridge I/O object: one per io_context,
// whose implementation is the wrapper that owns the worker threads.
template <typename Implementation>
class SerialAsyncService : public boost::asio::io_context::service {
public:
    typedef boost::shared_ptr<Implementation> implementation_type;

    static boost::asio::io_context::id id;

    explicit SerialAsyncService(boost::asio::io_context& ioContext)
        : boost::asio::io_context::service(ioContext) {}

    void construct(implementation_type& impl) { impl.reset(new Implementation(get_io_context())); }

    void destroy(implementation_type& impl) { impl.reset(); }

private:
    // Each I/O object shuts its own wrapper down; nothing is shared here.
    void shutdown() override {}
};

template <typename Implementation>
boost::asio::io_context::id SerialAsyncService<Implementation>::id;
