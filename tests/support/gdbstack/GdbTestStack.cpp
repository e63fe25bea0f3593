/*
 * Gives tests a blocking client over the GDB packet adapter. A socket adapter from a dynamically
 * loaded plug-in is connected to a loopback port and wrapped first in the asynchronous bridge,
 * then in the packet adapter, and a thread runs the I/O context. put and indication start the
 * adapter's asynchronous operation with a handler that fulfils a promise, then wait on its future
 * for at most kHangLimit. The destructor must first cancel pending operations, then release the
 * work guard so run() can return, and only then join the thread; joining while the guard is held
 * would never end.
 */
#include "vuk/testing/gdbstack/GdbTestStack.h"

#include <dlfcn.h>

#include <boost/make_shared.hpp>
#include <future>
#include <stdexcept>

#include "vuk/common/SerialAdapterPlugin.h"

// Bounds each blocking call; past it the caller gets a default Outcome whose completed flag is
// false.
const std::chrono::seconds GdbTestStack::kHangLimit(60);

boost::shared_ptr<SerialAdapter> GdbTestStack::createSocketAdapter(const std::string& channel) {
    // Loaded once and kept for the whole test process, as the loader does.
    static void* library = dlopen(VUK_SOCKET_PLUGIN, RTLD_LAZY);
    if (!library) {
        throw std::runtime_error(std::string("cannot load the socket plug-in: ") + dlerror());
    }
    auto create =
        reinterpret_cast<CreateSerialAdapterInstanceFn>(dlsym(library, "createSerialAdapterInstance"));
    // The deleter calls destroy instead of delete, so the plug-in itself releases the adapter it
    // created.
    return boost::shared_ptr<SerialAdapter>(create(channel),
                                            [](SerialAdapter* adapter) { adapter->destroy(); });
}

GdbTestStack::GdbTestStack(unsigned short port)
    : mWork(mIo.get_executor()), mBridge(new SerialAsyncIoObject(mIo)) {
    boost::shared_ptr<SerialAdapter> socket = createSocketAdapter("127.0.0.1:" + std::to_string(port));
    if (!socket->open()) {
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    mBridge->setAdapter(socket);
    mAdapter.reset(new GdbsPacketAdapter(mBridge));
    // Last, so that a failed connection leaves no thread behind.
    mThread = std::thread([this] { mIo.run(); });
}

GdbTestStack::~GdbTestStack() {
    mAdapter->cancel();
    mWork.reset();
    mThread.join();
}

namespace {

// A default Outcome has completed set to false, which tells a time-out apart from a finished
// operation that reported an error.
GdbTestStack::Outcome wait(std::future<GdbTestStack::Outcome> future) {
    if (future.wait_for(GdbTestStack::kHangLimit) != std::future_status::ready) {
        return GdbTestStack::Outcome();
    }
    return future.get();
}

// The promise is shared with the handler, so it stays alive if the adapter completes after put or
// indication has given up and returned.
PacketAdapter::Handler fulfil(const boost::shared_ptr<std::promise<GdbTestStack::Outcome>>& promise) {
    return [promise](const boost::system::error_code& error, PacketDataUnitPtr unit) {
        // completed is true even when error is set, because the operation did finish.
        promise->set_value(GdbTestStack::Outcome{error, unit, true});
    };
}

}  // namespace

GdbTestStack::Outcome GdbTestStack::put(const PacketDataUnitPtr& unit) {
    auto promise = boost::make_shared<std::promise<Outcome>>();
    mAdapter->asyncPutRequest(unit, fulfil(promise));
    return wait(promise->get_future());
}

GdbTestStack::Outcome GdbTestStack::put(const std::string& payload) {
    return put(PacketDataUnit::getSharedInstance(PacketDataUnitType::Request, payload, 0, 0));
}

GdbTestStack::Outcome GdbTestStack::indication(unsigned timeoutMs) {
    auto promise = boost::make_shared<std::promise<Outcome>>();
    mAdapter->asyncGetIndication(timeoutMs, fulfil(promise));
    return wait(promise->get_future());
}
