#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "vuk/gdb/protocol/PacketDataUnit.h"

// A packet-level transport: takes request units, hands back confirmations and
// the units the peer sends on its own. Implementations are owned by shared pointers.
class PacketAdapter : public boost::enable_shared_from_this<PacketAdapter> {
public:
    // Called exactly once per operation, on the adapter's I/O context.
    typedef boost::function<void(const boost::system::error_code&, PacketDataUnitPtr)> Handler;
    typedef boost::function<void(std::string)> LogHandler;

    virtual ~PacketAdapter() = default;

    virtual void cancel() = 0;
    virtual bool isCanceled() = 0;
    virtual void asyncPutRequest(const PacketDataUnitPtr& request, Handler handler) = 0;
    // A time-out of 0 means no deadline.
    virtual void asyncGetIndication(unsigned timeoutMs, Handler handler) = 0;
    virtual void getErrorCounters(int* first, int* second) = 0;
    virtual boost::asio::io_context& getIoContext() = 0;
    virtual int getMaxPacketSize() = 0;
    virtual std::string getAdapterName() = 0;
    virtual bool isFullDuplex() = 0;
    virtual void setLogHandler(LogHandler handler, int level) = 0;
};

typedef boost::shared_ptr<PacketAdapter> PacketAdapterPtr;
