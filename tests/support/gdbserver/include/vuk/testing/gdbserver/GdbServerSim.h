#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vuk/testing/gdbserver/GdbSimOptions.h"
#include "vuk/testing/gdbserver/GdbSimTarget.h"

class GdbSimSession;

// A GDB server for tests: speaks the remote serial protocol over real TCP on
// 127.0.0.1, on its own thread, with a simulated target behind it.
//
//   GdbServerSim sim(options);        // see GdbSimOptions for memory map, faults, ...
//   unsigned short port = sim.start();  // listening on 127.0.0.1:port (ephemeral)
//   ... connect, e.g. SerialAdapterFactory::getInstance(2, "127.0.0.1:" + port) ...
//   sim.waitForPackets(3, timeout);    // no sleeps: wait for what the client sent
//   sim.packets();                     // decoded payloads, e.g. "qSupported", "vFlashDone"
//   sim.rawReceived(0);                // every byte of connection 0, e.g. "+$qSupported#37+..."
//   sim.target().read(0x0, 64, bytes); // flash/RAM contents after programming
//   sim.stop();                        // also done by the destructor
//
// Requests served: qSupported, QStartNoAckMode, ?, R, qXfer (features
// target.xml and memory-map), m, M, X, g, p, P, s, c (stop reply "S05" after
// GdbSimOptions::stopReplyDelayMs, or never), qRcmd (echoes "<command>\n" as
// console output, then "OK"), vFlashErase, vFlashWrite, vFlashDone, qCRC, D, k;
// anything else gets the empty reply. Errors are answered with "E01".
// Several connections may be open at once (the loader opens a second one
// while the target runs); they share the target.
class GdbServerSim {
public:
    explicit GdbServerSim(GdbSimOptions options = GdbSimOptions());
    ~GdbServerSim();
    GdbServerSim(const GdbServerSim&) = delete;
    GdbServerSim& operator=(const GdbServerSim&) = delete;

    // Starts listening on 127.0.0.1 (port 0: an ephemeral one) and returns the port.
    unsigned short start(unsigned short port = 0);
    // Closes every connection and joins the server thread. Safe to call twice.
    void stop();
    unsigned short port() const { return mPort; }

    // Every packet received with a valid checksum (and the ones refused by a
    // Nack fault), decoded, over all connections in arrival order.
    std::vector<std::string> packets() const;
    // All bytes received on one connection (0 = the first accepted), acknowledgements included.
    std::string rawReceived(std::size_t connection = 0) const;
    std::size_t connectionCount() const;
    // Waits until at least count packets were received; false on time-out.
    bool waitForPackets(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until connection has received at least count bytes; false on time-out.
    bool waitForRaw(std::size_t connection, std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until a connection was closed by either side count times in total.
    bool waitForDisconnects(std::size_t count, std::chrono::milliseconds timeout) const;

    GdbSimTarget& target() { return mTarget; }
    const GdbSimOptions& options() const { return mOptions; }

private:
    friend class GdbSimSession;

    // Called on the server thread by the sessions.
    std::size_t recordPacket(const std::string& payload);
    void recordRaw(std::size_t connection, const char* data, std::size_t size);
    void recordDisconnect();
    unsigned nextReplyNumber();
    void closeAll();

    void accept();
    void run();

    const GdbSimOptions mOptions;
    GdbSimTarget mTarget;
    boost::asio::io_context mIoContext;
    boost::asio::ip::tcp::acceptor mAcceptor;
    std::thread mThread;
    unsigned short mPort = 0;
    std::vector<std::shared_ptr<GdbSimSession>> mSessions;
    unsigned mRepliesSent = 0;

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<std::string> mPackets;
    std::vector<std::string> mRaw;
    std::size_t mDisconnects = 0;
};
