/*
 * Runs a simulated GDB server on a loopback port, with one background thread running the
 * io_context. start binds, arms the accept loop and starts that thread. Each accepted socket
 * becomes a GdbSimSession that uses the server's options and target. Sessions report received
 * bytes, decoded packets and disconnects through the record methods, which guard the shared logs
 * with mMutex and wake mChanged, so test threads can take snapshots or block in the waitFor
 * methods. stop and the destructor hand closeAll to the io thread and then join it.
 */
#include "vuk/testing/gdbserver/GdbServerSim.h"

#include <boost/asio/post.hpp>

#include "GdbSimSession.h"

GdbServerSim::GdbServerSim(GdbSimOptions options)
    : mOptions(std::move(options)), mTarget(mOptions), mAcceptor(mIoContext) {}

GdbServerSim::~GdbServerSim() { stop(); }

// The returned port is the one actually bound, so asking for port 0 lets the system choose.
unsigned short GdbServerSim::start(unsigned short port) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    mAcceptor.open(endpoint.protocol());
    mAcceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    mAcceptor.bind(endpoint);
    mAcceptor.listen();
    mPort = mAcceptor.local_endpoint().port();
    // The accept is armed before the thread starts so run() finds work and does not return at
    // once.
    accept();
    mThread = std::thread([this] { run(); });
    return mPort;
}

void GdbServerSim::stop() {
    // A no-op before start and after an earlier stop, since the thread is joinable only between
    // the two.
    if (!mThread.joinable()) {
        return;
    }
    // closeAll runs on the io thread, where the acceptor and sessions are used without a lock;
    // once all is closed, run() returns and the join completes.
    boost::asio::post(mIoContext, [this] { closeAll(); });
    mThread.join();
}

void GdbServerSim::run() {
    // Nothing runs after a close of everything: the last handler returns and so does run().
    mIoContext.run();
}

void GdbServerSim::accept() {
    mAcceptor.async_accept(
        [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
            if (error) {
                return;  // closed by stop() or by the close-after fault
            }
            boost::system::error_code ignored;
            socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
            // The raw log slot is reserved under the lock before the session starts, so recordRaw
            // always finds its index and connectionCount includes it.
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                index = mRaw.size();
                mRaw.emplace_back();
            }
            auto session = std::make_shared<GdbSimSession>(*this, std::move(socket), index);
            // mSessions keeps every session alive and reachable by closeAll; it is touched only on
            // the io thread.
            mSessions.push_back(session);
            session->start();
            accept();
        });
}

void GdbServerSim::closeAll() {
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
    for (const auto& session : mSessions) {
        session->close();
    }
}

// Returns the running total across all connections, which handlePacket compares with
// closeAfterPackets.
std::size_t GdbServerSim::recordPacket(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPackets.push_back(payload);
    mChanged.notify_all();
    return mPackets.size();
}

void GdbServerSim::recordRaw(std::size_t connection, const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRaw[connection].append(data, size);
    mChanged.notify_all();
}

void GdbServerSim::recordDisconnect() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mDisconnects;
    mChanged.notify_all();
}

// Unlocked, as it is called from session code on the io thread; the count spans all sessions and
// starts at 1.
unsigned GdbServerSim::nextReplyNumber() { return ++mRepliesSent; }

std::vector<std::string> GdbServerSim::packets() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPackets;
}

std::string GdbServerSim::rawReceived(std::size_t connection) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return connection < mRaw.size() ? mRaw[connection] : std::string();
}

std::size_t GdbServerSim::connectionCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRaw.size();
}

// The predicate form returns false only if the count is still short when the timeout expires.
bool GdbServerSim::waitForPackets(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mPackets.size() >= count; });
}

bool GdbServerSim::waitForRaw(std::size_t connection, std::size_t count,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout,
                             [&] { return connection < mRaw.size() && mRaw[connection].size() >= count; });
}

bool GdbServerSim::waitForDisconnects(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mDisconnects >= count; });
}
