#include "IpcSerialAdapterSharedMemory.h"

#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace bip = boost::interprocess;

namespace {

const char* const kVersionName = "Version";
const char* const kHeartBeatName = "HeartBeat";
const char* const kClientHeartBeatName = "ClientHeartBeat";
const char* const kClientReadDataName = "ClientReadData";
const char* const kServerReadDataName = "ServerReadData";
const char* const kServerDoorbellName = "ServerDoorbell";
const char* const kClientDoorbellName = "ClientDoorbell";

// Only the owner may read or write the traffic.
const unsigned kSegmentMode = 0600;
const std::int32_t kHeartBeatModulo = 65536;
const boost::chrono::milliseconds kHeartBeatTimeout(2000);

std::string openFailure(const std::string& reason) {
    return (boost::format("Unable to open shared memory (%1%).") % reason).str();
}

}  // namespace

IpcSerialAdapterSharedMemory::IpcSerialAdapterSharedMemory(bool server, const std::string& name)
    : mServer(server),
      mName(name),
      mIncoming(nullptr),
      mOutgoing(nullptr),
      mVersion(0),
      mHeartBeat(nullptr),
      mClientHeartBeat(nullptr),
      mServerDoorbell(nullptr),
      mClientDoorbell(nullptr),
      mLastHeartBeatValue(0),
      mPeerSeen(false) {}

IpcSerialAdapterSharedMemory::~IpcSerialAdapterSharedMemory() {
    if (mServer && mSegment) {
        // Normally the client removed it already, once attached.
        bip::shared_memory_object::remove(mName.c_str());
    }
}

bool IpcSerialAdapterSharedMemory::open() { return mServer ? create() : attach(); }

bool IpcSerialAdapterSharedMemory::create() {
    try {
        // Exclusive: an existing segment of that name belongs to someone else and stays.
        mSegment.reset(new bip::managed_shared_memory(bip::create_only, mName.c_str(), kSegmentSize, nullptr,
                                                      bip::permissions(kSegmentMode)));
    } catch (const bip::interprocess_exception& e) {
        mErrorText = (boost::format("Unable to create shared memory ('%1%').") % e.what()).str();
        return false;
    }
    try {
        mVersion = *mSegment->construct<std::uint16_t>(kVersionName)(kVersion);
        mHeartBeat = mSegment->construct<HeartBeat>(kHeartBeatName)(0);
        mClientHeartBeat = mSegment->construct<HeartBeat>(kClientHeartBeatName)(0);
        mOutgoing = mSegment->construct<IpcSerialAdapterSharedMemoryBuffer_t>(kClientReadDataName)();
        mIncoming = mSegment->construct<IpcSerialAdapterSharedMemoryBuffer_t>(kServerReadDataName)();
        mServerDoorbell = mSegment->construct<IpcDoorbell::Word>(kServerDoorbellName)(0);
        mClientDoorbell = mSegment->construct<IpcDoorbell::Word>(kClientDoorbellName)(0);
    } catch (const bip::interprocess_exception& e) {
        mErrorText = (boost::format("Unable to create shared memory ('%1%').") % e.what()).str();
        mSegment.reset();
        bip::shared_memory_object::remove(mName.c_str());
        return false;
    }
    attachDoorbells();
    return true;
}

bool IpcSerialAdapterSharedMemory::attach() {
    try {
        if (!checkSegmentSize()) {
            return false;
        }
        mSegment.reset(new bip::managed_shared_memory(bip::open_only, mName.c_str()));
    } catch (const bip::interprocess_exception& e) {
        mErrorText = openFailure(e.what());
        return false;
    }
    const std::uint16_t* version = findObject<std::uint16_t>(kVersionName);
    if (!version) {
        return false;
    }
    mVersion = *version;
    if (mVersion != kVersion) {
        mErrorText = "Client/server versions do not match.";
        return false;
    }
    mHeartBeat = findObject<HeartBeat>(kHeartBeatName);
    mIncoming = findObject<IpcSerialAdapterSharedMemoryBuffer_t>(kClientReadDataName);
    mOutgoing = findObject<IpcSerialAdapterSharedMemoryBuffer_t>(kServerReadDataName);
    if (!mHeartBeat || !mIncoming || !mOutgoing) {
        return false;
    }
    mClientHeartBeat = mSegment->find<HeartBeat>(kClientHeartBeatName).first;
    mServerDoorbell = mSegment->find<IpcDoorbell::Word>(kServerDoorbellName).first;
    mClientDoorbell = mSegment->find<IpcDoorbell::Word>(kClientDoorbellName).first;
    attachDoorbells();
    mErrorText.clear();
    // Attached: nobody else may attach, and the name must not outlive the two of us.
    bip::shared_memory_object::remove(mName.c_str());
    mLastHeartBeatChange = Clock::now();
    mLastHeartBeatValue = mHeartBeat->load(std::memory_order_acquire);
    mPeerSeen = true;
    beat();
    return true;
}

// A segment of another size is not ours, and one still being set up would make
// the managed-memory layer wait for it without end.
bool IpcSerialAdapterSharedMemory::checkSegmentSize() {
    bip::shared_memory_object raw(bip::open_only, mName.c_str(), bip::read_only);
    bip::offset_t size = 0;
    if (!raw.get_size(size) || size != static_cast<bip::offset_t>(kSegmentSize)) {
        mErrorText =
            openFailure((boost::format("the segment holds %1% bytes, not %2%") % size % kSegmentSize).str());
        return false;
    }
    return true;
}

// Exactly one object of the expected size under that name, or an error text.
template <typename T>
T* IpcSerialAdapterSharedMemory::findObject(const char* objectName) {
    const std::pair<T*, bip::managed_shared_memory::size_type> found = mSegment->find<T>(objectName);
    if (!found.first || found.second != 1) {
        mErrorText = openFailure((boost::format("no valid '%1%' object in the segment") % objectName).str());
        return nullptr;
    }
    return found.first;
}

void IpcSerialAdapterSharedMemory::beat() {
    HeartBeat* own = ownHeartBeat();
    if (own) {
        const std::int32_t value = own->load(std::memory_order_relaxed);
        own->store(value < 0 ? value : (value + 1) % kHeartBeatModulo, std::memory_order_release);
    }
}

void IpcSerialAdapterSharedMemory::markClosed() {
    HeartBeat* own = ownHeartBeat();
    if (own) {
        own->store(-1, std::memory_order_release);
    }
}

bool IpcSerialAdapterSharedMemory::peerGone(Clock::time_point now) {
    HeartBeat* peer = peerHeartBeat();
    if (!peer) {
        return false;
    }
    const std::int32_t value = peer->load(std::memory_order_acquire);
    if (value < 0) {
        return true;
    }
    if (value != mLastHeartBeatValue) {
        mLastHeartBeatValue = value;
        mLastHeartBeatChange = now;
        mPeerSeen = true;
        return false;
    }
    return mPeerSeen && mLastHeartBeatChange + kHeartBeatTimeout < now;
}

void IpcSerialAdapterSharedMemory::attachDoorbells() {
    mOwnDoorbell.attach(mServer ? mServerDoorbell : mClientDoorbell);
    mPeerDoorbell.attach(mServer ? mClientDoorbell : mServerDoorbell);
}

void IpcSerialAdapterSharedMemory::ringPeer() {
    if (mServerDoorbell && mClientDoorbell) {
        mPeerDoorbell.ring();
    }
}

// A server knows a client of ours by its heartbeat; a client knows a server of
// ours by the doorbells it made.
bool IpcSerialAdapterSharedMemory::peerRings() const {
    return mServer ? mPeerSeen && mClientHeartBeat : mServerDoorbell && mClientDoorbell;
}
