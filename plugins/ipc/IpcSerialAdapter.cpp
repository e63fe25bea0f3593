/*
 * Implements the SerialAdapter calls on the shared-memory segment and the peer watch. open() opens
 * the segment and starts the watch before setting mOpen. close() clears mOpen under the send lock,
 * wakes readers, waits a bounded time for the outgoing ring to drain, marks this side closed,
 * stops the watch and drops the segment under the exclusive segment lock. Every other call that
 * touches the segment holds that lock shared, so the segment cannot be unmapped beneath it. The
 * peer's end reaches readers as one true return with no bytes, after which reads return false.
 */
#include "IpcSerialAdapter.h"

#include <algorithm>
#include <boost/thread/locks.hpp>
#include <exception>

#include "vuk/common/Logging.h"

std::vector<std::string> IpcSerialAdapter::mDetectedPorts;
// The enumeration cursor is static, shared by every adapter.
std::size_t IpcSerialAdapter::mPortIndex = 0;

namespace {

// setBaudRate accepts only these rates.
const unsigned int kBaudRates[] = {50,   75,   110,  134,   150,   200,   300,   600,    1200,  1800,
                                   2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, 230400};

// How long close waits for the peer to take what is still in the ring.
const boost::chrono::milliseconds kFlushTimeout(2000);

// Many calls may use the segment at once; closeSegment's exclusive lock waits until all of them
// have left.
typedef boost::shared_lock<boost::shared_mutex> SegmentUse;

}  // namespace

IpcSerialAdapter::IpcSerialAdapter(const std::string& channelName, unsigned int baudRate)
    : mServer(false),
      mChannelName(channelName),
      mBaudRate(0),
      mOpen(false),
      mPeerGone(false),
      mEndReported(false) {
    // 0, as the factory passes, leaves the rate unset.
    if (baudRate != 0) {
        setBaudRate(baudRate);
    }
}

IpcSerialAdapter::~IpcSerialAdapter() {
    try {
        close();
    } catch (...) {
        Logging() << "~IpcSerialAdapter EXCEPTION!";
    }
}

bool IpcSerialAdapter::getReceived(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs) {
    try {
        // Taken before the locks, so time spent waiting for them counts against timeoutMs.
        const Clock::time_point deadline = Clock::now() + boost::chrono::milliseconds(timeoutMs);
        SegmentUse use(mSegmentMutex);
        // Checked under the shared lock: while it holds, the segment stays mapped for the rest of
        // the call.
        if (!mOpen) {
            return false;
        }
        if (maxCount == 0) {
            // Answers at once and takes nothing, not even the end.
            return available() > 0;
        }
        // One reader at a time, since the ring has one reading side and mEndReported flips only
        // once.
        boost::mutex::scoped_lock receiveLock(mReceiveMutex);
        return !mEndReported && receive(data, maxCount, deadline);
    } catch (const std::exception& e) {
        Logging() << "IpcSerialAdapter::getReceived: " << e.what();
        return false;
    }
}

// Until maxCount bytes came, the peer has gone with nothing left, or the
// deadline passed. Bytes taken in the same call as the end are returned, and
// the end with the next call.
bool IpcSerialAdapter::receive(std::vector<char>& data, std::size_t maxCount, Clock::time_point deadline) {
    std::size_t appended = 0;
    bool ended = false;
    IpcSerialAdapterSharedMemory& sharedMemory = *mSharedMemory;
    // The lambda runs again after every ring of this side's doorbell, until it holds or the
    // deadline passes.
    sharedMemory.ownDoorbell().waitUntil(
        [&] {
            // Asked first: whatever the peer wrote before it went is in the ring then.
            const bool gone = peerGone();
            // Set before reading, so bytes written after the read ring this side. With maxCount
            // 10, 4 appended and taken 100, wakeAt becomes 106; if take then reads 2, the ring
            // comes when the 4 still missing have arrived.
            sharedMemory.incoming().wakeAfter(maxCount - appended);
            const bool more = take(data, maxCount - appended, appended);
            // The end counts only when the ring held nothing after everything the peer wrote
            // before going.
            ended = gone && !more;
            // !mOpen lets close release waiting readers, which return what they have or false.
            return appended == maxCount || ended || !mOpen;
        },
        deadline);
    if (appended > 0) {
        IpcRing& incoming = sharedMemory.incoming();
        // The peer is rung only while it waits in close for a drain.
        sharedMemory.peerDoorbell().ringIf([&incoming] { return incoming.writerWaits(); });
        return true;
    }
    if (ended) {
        // The next call then returns false at once.
        mEndReported = true;
        return true;
    }
    return false;
}

// False once the ring is empty (or broken).
bool IpcSerialAdapter::take(std::vector<char>& data, std::size_t most, std::size_t& appended) {
    std::size_t count = 0;
    if (mSharedMemory->incoming().read(data, most, count) == IpcRing::Result::Broken) {
        // A ring with impossible positions is treated as the peer having ended.
        peerEnded("broke the ring");
        return false;
    }
    appended += count;
    std::size_t left = 0;
    // Its result is ignored: a broken ring leaves left at 0.
    mSharedMemory->incoming().waiting(left);
    // True while bytes were read or still wait, so ended is not concluded from one empty read.
    return count > 0 || left > 0;
}

bool IpcSerialAdapter::send(const std::vector<char>& data) {
    try {
        SegmentUse use(mSegmentMutex);
        // closeSegment takes this lock to clear mOpen, so no send is midway once the drain starts,
        // and none starts after.
        boost::mutex::scoped_lock sendLock(mSendMutex);
        // Data larger than the ring could never fit and is refused before the ring is asked.
        return mOpen && !peerGone() && data.size() <= kMaxSend && sendWhole(data);
    } catch (const std::exception& e) {
        Logging() << "IpcSerialAdapter::send: " << e.what();
        return false;
    }
}

bool IpcSerialAdapter::sendWhole(const std::vector<char>& data) {
    switch (mSharedMemory->outgoing().write(data.data(), data.size())) {
        case IpcRing::Result::Done: {
            IpcRing& outgoing = mSharedMemory->outgoing();
            // The peer is rung only once its wake point is reached, so small writes below it cost
            // no system call.
            mSharedMemory->peerDoorbell().ringIf([&outgoing] { return outgoing.readerWaits(); });
            return true;
        }
        case IpcRing::Result::Broken:
            peerEnded("broke the ring");
            return false;
        case IpcRing::Result::NoRoom:
            // NoRoom writes nothing and makes send return false.
            break;
    }
    return false;
}

bool IpcSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int) { return false; }

int IpcSerialAdapter::numReceivedCharsAvailable() const {
    SegmentUse use(mSegmentMutex);
    // mSharedMemory is null while closed, and the count is 0 then.
    return mSharedMemory ? static_cast<int>(available()) : 0;
}

// The end counts as one more while it waits to be reported.
std::size_t IpcSerialAdapter::available() const {
    const bool gone = peerGone();
    std::size_t count = 0;
    mSharedMemory->incoming().waiting(count);
    // 5 bytes waiting with the peer gone and the end unreported gives 6.
    return count + (gone && !mEndReported ? 1 : 0);
}

int IpcSerialAdapter::getErrorCode() { return 0; }

void IpcSerialAdapter::getErrorDescription(int, std::string& text, int* detail) {
    text = mLastError;
    if (detail) {
        *detail = 0;
    }
}

std::string IpcSerialAdapter::getName() { return mChannelName; }

// The value is not looked at: naming the parameter makes the adapter the server.
bool IpcSerialAdapter::setParameter(std::string name, std::string) {
    // Only before open, since the role decides between create and attach.
    if (name != "is_server" || mOpen) {
        return false;
    }
    mServer = true;
    return true;
}

bool IpcSerialAdapter::setBaudRate(unsigned int baud) {
    const bool known = std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) != std::end(kBaudRates);
    // An unknown rate stores 0 and returns false.
    mBaudRate = known ? baud : 0;
    return known;
}

bool IpcSerialAdapter::setParameters(unsigned int baud, unsigned short, unsigned short, SerialAdapterParity) {
    setBaudRate(baud);
    // Always false, even when the rate was accepted.
    return false;
}

bool IpcSerialAdapter::open() {
    try {
        boost::mutex::scoped_lock lifeLock(mLifeMutex);
        // A second open while open returns false; mLifeMutex orders open against close.
        return !mOpen && openSegment();
    } catch (const std::exception& e) {
        mLastError = e.what();
        return false;
    }
}

bool IpcSerialAdapter::openSegment() {
    std::unique_ptr<IpcSerialAdapterSharedMemory> sharedMemory(
        new IpcSerialAdapterSharedMemory(mServer, mChannelName));
    if (!sharedMemory->open()) {
        mLastError = sharedMemory->getLastError();
        return false;
    }
    // Exclusive, so no shared user sees the pointer change mid-call.
    boost::unique_lock<boost::shared_mutex> segmentLock(mSegmentMutex);
    mSharedMemory = std::move(sharedMemory);
    // Cleared for a reopen after an earlier peer ended.
    mPeerGone = false;
    mEndReported = false;
    // The callback may run before open returns; peerEnded needs only mSharedMemory, which is
    // already set.
    if (!mPeerWatch.start(*mSharedMemory, [this] { peerEnded("ended"); })) {
        // Destroying the segment object unmaps it, and for a server it removes the name.
        mSharedMemory.reset();
        mLastError = "Unable to watch the peer's process.";
        return false;
    }
    mLastError.clear();
    mOpen = true;
    return true;
}

void IpcSerialAdapter::close() {
    try {
        boost::mutex::scoped_lock lifeLock(mLifeMutex);
        // Nothing is done when open never succeeded or close already ran.
        if (mSharedMemory) {
            closeSegment();
        }
    } catch (const std::exception& e) {
        Logging() << "IpcSerialAdapter::close: " << e.what();
    }
}

// Sends stop first, then the peer gets what is in the ring (bounded), then
// the end; waiting readers return, and the segment goes once nobody uses it.
void IpcSerialAdapter::closeSegment() {
    {
        boost::mutex::scoped_lock sendLock(mSendMutex);
        mOpen = false;
    }
    IpcSerialAdapterSharedMemory& sharedMemory = *mSharedMemory;
    // Waiting readers return now.
    sharedMemory.ownDoorbell().ring();
    // While this is set, the peer's receive rings this doorbell after taking bytes.
    sharedMemory.outgoing().waitForDrain(true);
    // Bounded by kFlushTimeout, so a stopped peer delays close by at most 2000 ms.
    sharedMemory.ownDoorbell().waitUntil([&] { return sharedMemory.outgoing().drained() || peerGone(); },
                                         Clock::now() + kFlushTimeout);
    sharedMemory.outgoing().waitForDrain(false);
    // Marks this side closed and rings the peer, whose peerGone then holds so its reads end.
    sharedMemory.markClosed();
    // Stopped while the segment is still mapped, since stop() rings this side's doorbell.
    mPeerWatch.stop();
    boost::unique_lock<boost::shared_mutex> segmentLock(mSegmentMutex);
    // Unmapped only after every shared holder has left.
    mSharedMemory.reset();
}

int IpcSerialAdapter::getState() { return 0; }

void IpcSerialAdapter::destroy() { delete this; }

int IpcSerialAdapter::getFirstChannelName(std::string& name) {
    mPortIndex = 0;
    return getNextChannelName(name);
}

int IpcSerialAdapter::getNextChannelName(std::string& name) {
    if (mPortIndex >= mDetectedPorts.size()) {
        return 0;
    }
    name = mDetectedPorts[mPortIndex++];
    return 1;
}

// This side saw the end (process ended or ring broken), or the peer marked itself closed in the
// segment.
bool IpcSerialAdapter::peerGone() const { return mPeerGone || mSharedMemory->peerClosed(); }

// From the watch's thread or a caller's; the segment is mapped in both.
void IpcSerialAdapter::peerEnded(const char* why) {
    // The exchange lets the log and ring happen once, even when the watch thread and a reader
    // report together.
    if (!mPeerGone.exchange(true)) {
        Logging() << (mServer ? "IPC client " : "IPC server ") << why << ".";
        // Wakes this side's readers so they see peerGone and return the end.
        mSharedMemory->ownDoorbell().ring();
    }
}
