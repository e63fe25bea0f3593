#include "IpcSerialAdapter.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <cstring>

#include "vuk/common/Logging.h"
#include "vuk/common/ThreadName.h"

std::vector<std::string> IpcSerialAdapter::mDetectedPorts;
std::size_t IpcSerialAdapter::mPortIndex = 0;

namespace {

const char* const kThreadName = "IpcSerialAdapter IoService";
const short kEndMarker = 256;
const std::size_t kBlockCapacity = IpcSerialAdapterSharedMemoryBuffer_t::kCapacity;
const unsigned int kBaudRates[] = {50,   75,   110,  134,   150,   200,   300,   600,    1200,  1800,
                                   2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, 230400};

// The heartbeat period; the peer's time-out lives with the segment.
const boost::chrono::milliseconds kTick(100);
// A peer that rings no doorbell is polled this often while blocks move; when
// nothing happens the interval doubles up to the idle one.
const boost::chrono::microseconds kBusyPoll(100);
const boost::chrono::milliseconds kIdlePoll(10);
// How long close waits for the peer to take what is still queued.
const boost::chrono::milliseconds kFlushTimeout(2000);

}  // namespace

IpcSerialAdapter::IpcSerialAdapter(const std::string& channelName, unsigned int baudRate)
    : mServer(false),
      mChannelName(channelName),
      mOpen(false),
      mBaudRate(0),
      mLink(Link::Down),
      mMarkerQueued(false),
      mMarkerPending(false),
      mWaitingForRoom(false),
      mClosing(false),
      mPollInterval(kIdlePoll) {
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
    if (!mOpen) {
        return false;
    }
    if (maxCount == 0) {
        return consumeEndMarker() || mIncoming.size() > 0;
    }
    if (mMarkerPending.exchange(false)) {
        return true;
    }
    const Clock::time_point deadline = Clock::now() + boost::chrono::milliseconds(timeoutMs);
    std::size_t appended = 0;
    while (appended < maxCount) {
        const long long remainingMs = std::max<long long>(
            0, boost::chrono::duration_cast<boost::chrono::milliseconds>(deadline - Clock::now()).count());
        short value = 0;
        if (!mIncoming.pop(value, static_cast<unsigned int>(remainingMs))) {
            break;
        }
        if (value == kEndMarker) {
            mMarkerQueued = false;
            if (appended == 0) {
                return true;
            }
            // The bytes before it go out now; the end is reported by the next call.
            mMarkerPending = true;
            break;
        }
        data.push_back(static_cast<char>(value));
        ++appended;
        // The next block may fit now; while this call waits for more, it should come in.
        if (mWaitingForRoom && mWaitingForRoom.exchange(false)) {
            wake();
        }
    }
    return appended > 0;
}

// Without waiting: takes the end marker if nothing but it is left.
bool IpcSerialAdapter::consumeEndMarker() {
    if (mMarkerPending.exchange(false)) {
        return true;
    }
    short value = 0;
    if (mMarkerQueued && mIncoming.size() == 1 && mIncoming.pop(value, 0)) {
        mMarkerQueued = false;
        return true;
    }
    return false;
}

bool IpcSerialAdapter::send(const std::vector<char>& data) {
    boost::mutex::scoped_lock sendLock(mSendMutex);
    // All or nothing: a caller that is refused sends the same bytes again later.
    if (!mOpen || mLink != Link::Up || data.size() > kQueueCapacity - mOutgoing.size()) {
        return false;
    }
    for (char byte : data) {
        mOutgoing.push(byte, 0);
    }
    // Straight into the block when it is free; otherwise the I/O thread fills it
    // once the peer has taken the one before. Under the lock, close cannot
    // release the segment meanwhile.
    if (fillOutgoing()) {
        mSharedMemory->ringPeer();
    } else if (!mSharedMemory->peerRings()) {
        wake();
    }
    return true;
}

bool IpcSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int) { return false; }

int IpcSerialAdapter::numReceivedCharsAvailable() const {
    return static_cast<int>(mIncoming.size()) + (mMarkerPending ? 1 : 0);
}

int IpcSerialAdapter::getErrorCode() { return 0; }

void IpcSerialAdapter::getErrorDescription(int, std::string& text, int* detail) {
    text = mErrorText;
    if (detail) {
        *detail = 0;
    }
}

std::string IpcSerialAdapter::getName() { return mChannelName; }

// The value is not looked at: naming the parameter makes the adapter the server.
bool IpcSerialAdapter::setParameter(std::string name, std::string) {
    if (name != "is_server" || mOpen) {
        return false;
    }
    mServer = true;
    return true;
}

bool IpcSerialAdapter::setBaudRate(unsigned int baud) {
    const bool known = std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) != std::end(kBaudRates);
    mBaudRate = known ? baud : 0;
    return known;
}

bool IpcSerialAdapter::setParameters(unsigned int baud, unsigned short, unsigned short, SerialAdapterParity) {
    setBaudRate(baud);
    return false;
}

bool IpcSerialAdapter::open() {
    if (mOpen || mThread.joinable()) {
        return false;
    }
    boost::shared_ptr<IpcSerialAdapterSharedMemory> sharedMemory =
        boost::make_shared<IpcSerialAdapterSharedMemory>(mServer, mChannelName);
    mSharedMemory = sharedMemory;
    if (!sharedMemory->open()) {
        mErrorText = sharedMemory->getErrorText();
        mSharedMemory.reset();
        return false;
    }
    mOutgoing.clear();
    mIncoming.clear();
    mLink = Link::Up;
    mMarkerQueued = false;
    mMarkerPending = false;
    mWaitingForRoom = false;
    mClosing = false;
    mNextBeat = Clock::now() + kTick;
    mPollInterval = kBusyPoll;
    mOpen = true;
    try {
        mThread = boost::thread(&IpcSerialAdapter::run, this);
    } catch (const boost::thread_resource_error& e) {
        mOpen = false;
        mSharedMemory.reset();
        mErrorText = e.what();
        return false;
    }
    return true;
}

void IpcSerialAdapter::close() {
    if (!mThread.joinable()) {
        return;
    }
    if (boost::this_thread::get_id() == mThread.get_id()) {
        Logging() << "IpcSerialAdapter::close refused on its own thread.";
        return;
    }
    {
        // No send is half way through its pushes once the flag is down.
        boost::mutex::scoped_lock sendLock(mSendMutex);
        mOpen = false;
    }
    mFlushDeadline = Clock::now() + kFlushTimeout;
    mClosing = true;
    wake();
    mThread.join();
    mSharedMemory.reset();
    mOutgoing.clear();
    mIncoming.clear();
    mLink = Link::Down;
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

void IpcSerialAdapter::run() {
    nameThisThread(kThreadName);
    while (step()) {
    }
}

// One round of the I/O thread: heartbeat, blocks both ways, the peer's state;
// then sleep until the bell rings, a silent peer is due to be polled, or the
// next heartbeat. False once a close has finished.
bool IpcSerialAdapter::step() {
    IpcDoorbell& doorbell = mSharedMemory->ownDoorbell();
    // Read before looking, so that a ring during this round cuts the sleep short.
    const std::uint32_t seen = doorbell.value();
    const Clock::time_point now = Clock::now();
    if (now >= mNextBeat) {
        mSharedMemory->beat();
        mNextBeat = std::max(mNextBeat + kTick, now);
    }
    const bool busy = moveData(now);
    if (mClosing && closeFinished(now)) {
        mSharedMemory->markClosed();
        mSharedMemory->ringPeer();
        return false;
    }
    doorbell.wait(seen, nextWait(busy, Clock::now()));
    return true;
}

IpcSerialAdapter::Clock::duration IpcSerialAdapter::nextWait(bool busy, Clock::time_point now) {
    Clock::duration wait = mNextBeat - now;
    if (!mSharedMemory->peerRings()) {
        mPollInterval =
            busy ? Clock::duration(kBusyPoll) : std::min<Clock::duration>(mPollInterval * 2, kIdlePoll);
        wait = std::min(wait, mPollInterval);
    }
    if (mClosing) {
        wait = std::min<Clock::duration>(wait, mFlushDeadline - now);
    }
    return wait;
}

bool IpcSerialAdapter::moveData(Clock::time_point now) {
    if (mLink == Link::Ending) {
        pushEndMarker();
    }
    if (mLink != Link::Up) {
        return false;
    }
    const Take taken = takeIncoming();
    if (taken == Take::Broken) {
        mLink = Link::Ending;
        pushEndMarker();
        return false;
    }
    bool filled = false;
    {
        boost::mutex::scoped_lock sendLock(mSendMutex);
        filled = fillOutgoing();
    }
    if (taken == Take::Taken || filled) {
        mSharedMemory->ringPeer();
    }
    // The peer's end is judged only with its last block taken.
    if (taken == Take::Nothing) {
        judgePeer(now);
    }
    return taken != Take::Nothing || filled || outgoingPending();
}

void IpcSerialAdapter::judgePeer(Clock::time_point now) {
    if (mSharedMemory->peerGone(now)) {
        Logging() << (mServer ? "Client disconnected." : "Server disconnected.");
        mLink = Link::Ending;
        pushEndMarker();
    }
}

IpcSerialAdapter::Take IpcSerialAdapter::takeIncoming() {
    IpcSerialAdapterSharedMemoryBuffer_t& block = mSharedMemory->incoming();
    if (block.full.load(std::memory_order_acquire) == 0) {
        return Take::Nothing;
    }
    const std::uint64_t length = block.length;
    if (length > kBlockCapacity) {
        Logging() << "IpcSerialAdapter: peer wrote a block of " << length << " bytes.";
        return Take::Broken;
    }
    // A closing adapter drains and drops, so that a peer flushing to it is not kept waiting.
    const bool keep = !mClosing;
    if (keep && kQueueCapacity - mIncoming.size() < length) {
        mWaitingForRoom = true;
        // The reader may have made room just before the flag went up.
        if (kQueueCapacity - mIncoming.size() < length) {
            return Take::NoRoom;
        }
        mWaitingForRoom = false;
    }
    char bytes[kBlockCapacity];
    std::memcpy(bytes, block.data, length);
    block.full.store(0, std::memory_order_release);
    for (std::size_t i = 0; keep && i < length; ++i) {
        mIncoming.push(static_cast<short>(static_cast<signed char>(bytes[i])), 0);
    }
    return Take::Taken;
}

// With the send lock held: senders and the I/O thread both fill.
bool IpcSerialAdapter::fillOutgoing() {
    IpcSerialAdapterSharedMemoryBuffer_t& block = mSharedMemory->outgoing();
    if (block.full.load(std::memory_order_acquire) != 0) {
        return false;
    }
    std::size_t length = 0;
    char byte = 0;
    while (length < kBlockCapacity && mOutgoing.pop(byte, 0)) {
        block.data[length++] = byte;
    }
    if (length == 0) {
        return false;
    }
    block.length = length;
    block.full.store(1, std::memory_order_release);
    return true;
}

bool IpcSerialAdapter::outgoingPending() {
    return mOutgoing.size() > 0 || mSharedMemory->outgoing().full.load(std::memory_order_acquire) != 0;
}

// Needs one free entry; a reader that has not made room yet gets it on a later poll.
void IpcSerialAdapter::pushEndMarker() {
    if (mClosing) {
        mLink = Link::Down;
        return;
    }
    if (mIncoming.size() < kQueueCapacity) {
        mMarkerQueued = true;
        mIncoming.push(kEndMarker, 0);
        mLink = Link::Down;
    }
}

// Everything queued reached the peer, the peer is gone, or it took too long.
bool IpcSerialAdapter::closeFinished(Clock::time_point now) {
    return mLink != Link::Up || !outgoingPending() || now >= mFlushDeadline;
}

// Only while open: the segment exists from open until close has joined the thread.
void IpcSerialAdapter::wake() { mSharedMemory->ownDoorbell().ring(); }
