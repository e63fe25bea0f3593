#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "vuk/common/SerialAdapter.h"
#include "vuk/gdb/protocol/GdbsPacketAdapter.h"
#include "vuk/gdb/protocol/PacketDataUnit.h"
#include "vuk/gdb/transport/SerialAsyncIoObject.h"

// The client side as the loader builds it: the socket plug-in's adapter
// connected to 127.0.0.1:port, the bridge, and the GDB packet adapter, with
// an I/O thread running the context. The loader's interfaces take Boost's
// shared pointers, so this file holds every object by them.
class GdbTestStack {
public:
    struct Outcome {
        boost::system::error_code error;
        PacketDataUnitPtr unit;
        bool completed = false;
    };

    explicit GdbTestStack(unsigned short port);
    ~GdbTestStack();

    boost::shared_ptr<GdbsPacketAdapter> adapter() const { return mAdapter; }

    // Blocking forms of the adapter's two operations, bounded by a generous
    // time-out so that a hang fails the test instead of stalling it.
    Outcome put(const PacketDataUnitPtr& unit);
    Outcome put(const std::string& payload);
    Outcome indication(unsigned timeoutMs = 0);

    static const std::chrono::seconds kHangLimit;

private:
    static boost::shared_ptr<SerialAdapter> createSocketAdapter(const std::string& channel);

    boost::asio::io_context mIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
    std::thread mThread;
    boost::shared_ptr<SerialAsyncIoObject> mBridge;
    boost::shared_ptr<GdbsPacketAdapter> mAdapter;
};
