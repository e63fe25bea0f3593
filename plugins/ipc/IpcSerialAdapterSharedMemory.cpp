/*
 * Creates (server) or attaches to (client) a named POSIX shared-memory segment, checks it, and
 * hands out views of its rings and doorbells. A server creates the name exclusively, replacing a
 * leftover only when its header proves the server process gone. It then sizes and maps the
 * segment, fills the header and publishes it by storing the ready state last. A client opens the
 * name and waits up to kOpenTimeout for that ready state, then checks magic, version and ring
 * size. It next opens a handle to the server's process, claims the single client slot, removes the
 * name and rings the server. connectParts() then points each side's rings and doorbells at
 * opposite halves.
 */
#include "IpcSerialAdapterSharedMemory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/chrono/system_clocks.hpp>
#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>
#include <new>

#include "IpcProcess.h"

namespace bip = boost::interprocess;

namespace {

// Only the owner may read or write the traffic.
const unsigned kSegmentMode = 0600;
// A server sets its segment up within microseconds; one that is not ready
// after this never will be.
const boost::chrono::milliseconds kOpenTimeout(1000);
// The pause between polls in mapWhenReady.
const boost::chrono::milliseconds kOpenPause(1);
// Where the system keeps POSIX shared-memory objects.
const char* const kSharedMemoryDirectory = "/dev/shm/";

// Wraps most open errors in one message form.
std::string openFailure(const std::string& reason) {
    return (boost::format("Unable to open shared memory (%1%).") % reason).str();
}

}  // namespace

IpcSerialAdapterSharedMemory::IpcSerialAdapterSharedMemory(bool server, const std::string& name)
    : mServer(server), mName(name), mServerHandle(-1) {}

IpcSerialAdapterSharedMemory::~IpcSerialAdapterSharedMemory() {
    // Only a server that mapped its segment removes the name, and only if the name still stands
    // for it.
    if (mServer && mRegion.get_address()) {
        // Normally the client removed it already, once attached.
        removeNameIfOurs();
    }
    if (mServerHandle >= 0) {
        ::close(mServerHandle);
    }
}

bool IpcSerialAdapterSharedMemory::open() {
    // A NUL would cut the name short once passed as a C string.
    if (mName.find('\0') != std::string::npos) {
        mLastError = "The channel name holds a NUL character.";
        return false;
    }
    try {
        // Exceptions from sizing or mapping end here and become mLastError.
        return mServer ? create() : attach();
    } catch (const std::exception& e) {
        mLastError = openFailure(e.what());
        return false;
    }
}

bool IpcSerialAdapterSharedMemory::create() {
    std::string error;
    // Only an empty error, meaning the name exists, leads to a takeover attempt.
    if (!tryCreate(error)) {
        std::string hint = ".";
        // hint carries takeOverStale's explanation; a second create that again finds the name
        // taken reports EEXIST's text.
        if (!error.empty() || !takeOverStale(hint) || !tryCreate(error)) {
            mLastError = (boost::format("Unable to create shared memory ('%1%')%2%") %
                          (error.empty() ? std::string(std::strerror(EEXIST)) : error) % hint)
                             .str();
            return false;
        }
    }
    // Sized before mapping; a client that sees size 0 knows setup has not begun.
    mObject.truncate(kSegmentSize);
    mRegion = bip::mapped_region(mObject, bip::read_write);
    // The header comes first, because connectParts hands out pointers into it.
    initialise();
    connectParts();
    return true;
}

// Exclusive: an existing segment of that name stays unless its server is
// provably gone. An empty error means the name exists.
bool IpcSerialAdapterSharedMemory::tryCreate(std::string& error) {
    try {
        mObject = bip::shared_memory_object(bip::create_only, mName.c_str(), bip::read_write,
                                            bip::permissions(kSegmentMode));
        return true;
    } catch (const bip::interprocess_exception& e) {
        // An existing name maps to the empty error, which create treats apart from every other
        // failure.
        error = e.get_error_code() == bip::already_exists_error ? std::string() : std::string(e.what());
        return false;
    }
}

// A ready segment of this version whose server no longer runs is left over:
// it goes. Anything else is someone's, and the error says whose.
bool IpcSerialAdapterSharedMemory::takeOverStale(std::string& error) {
    bip::shared_memory_object existing;
    try {
        // Opened read-only: only the header is inspected.
        existing = bip::shared_memory_object(bip::open_only, mName.c_str(), bip::read_only);
    } catch (const bip::interprocess_exception&) {
        // Gone meanwhile: the name is free again.
        return true;
    }
    bip::offset_t size = 0;
    // Only a segment of exactly this size can hold this header layout; any other is left, with the
    // generic error.
    if (existing.get_size(size) && size == static_cast<bip::offset_t>(kSegmentSize)) {
        // Maps just the header, not the rings.
        const bip::mapped_region region(existing, bip::read_only, 0, kHeaderSize);
        const IpcSegmentHeader_t& found = *static_cast<const IpcSegmentHeader_t*>(region.get_address());
        if (found.state.load(std::memory_order_acquire) == IpcSegmentHeader_t::kReady &&
            std::memcmp(found.magic, IpcSegmentHeader_t::kMagic, sizeof found.magic) == 0 &&
            found.version == kVersion) {
            // runs() compares pid and start time, so a reused pid does not keep a leftover alive.
            if (!IpcProcess::runs(found.serverPid, found.serverStart)) {
                // Only the name goes; a process still mapping the old object keeps its memory.
                bip::shared_memory_object::remove(mName.c_str());
                return true;
            }
            error =
                (boost::format(": the channel belongs to process %1%, which still runs.") % found.serverPid)
                    .str();
            return false;
        }
    }
    error = (boost::format(": %1%%2% is in the way, and nothing shows that its maker is gone.") %
             kSharedMemoryDirectory % mName)
                .str();
    return false;
}

void IpcSerialAdapterSharedMemory::initialise() {
    // Value-initialised in place, so positions, flags and clientPid start at 0, and clientPid 0
    // means unclaimed.
    IpcSegmentHeader_t& created = *new (mRegion.get_address()) IpcSegmentHeader_t();
    std::memcpy(created.magic, IpcSegmentHeader_t::kMagic, sizeof created.magic);
    created.version = kVersion;
    created.ringCapacity = kRingCapacity;
    created.serverPid = ::getpid();
    created.serverStart = IpcProcess::startTime(::getpid());
    // Stored last with release, so a client that loads kReady with acquire sees every field above.
    created.state.store(IpcSegmentHeader_t::kReady, std::memory_order_release);
}

bool IpcSerialAdapterSharedMemory::attach() {
    try {
        mObject = bip::shared_memory_object(bip::open_only, mName.c_str(), bip::read_write);
    } catch (const bip::interprocess_exception& e) {
        mLastError = openFailure(e.what());
        return false;
    }
    // The header is read only once ready, and the server's handle is opened before the slot is
    // claimed, so a gone server is never claimed.
    if (!mapWhenReady() || !checkHeader() || !checkServerRuns() || !claim()) {
        return false;
    }
    // Attached: nobody else may attach, and the name must not outlive the two of us.
    bip::shared_memory_object::remove(mName.c_str());
    connectParts();
    // Wakes a server waiting in its peer watch for clientPid.
    mPeerDoorbell.ring();
    return true;
}

// A segment is sized before it is set up, and set up in microseconds; an
// empty or never-ready one is given up after the open time-out.
bool IpcSerialAdapterSharedMemory::mapWhenReady() {
    const boost::chrono::steady_clock::time_point deadline =
        boost::chrono::steady_clock::now() + kOpenTimeout;
    for (;;) {
        bip::offset_t size = 0;
        mObject.get_size(size);
        // Size 0 means the server has not sized it yet; any other size than ours is a different
        // layout.
        if (size != 0 && size != static_cast<bip::offset_t>(kSegmentSize)) {
            mLastError =
                (boost::format("Client/server versions do not match: the segment holds %1% bytes, one "
                               "of version %2% holds %3%.") %
                 size % kVersion % kSegmentSize)
                    .str();
            return false;
        }
        // Mapped once, then only the ready state is polled.
        if (size != 0 && !mRegion.get_address()) {
            mRegion = bip::mapped_region(mObject, bip::read_write);
        }
        if (mRegion.get_address() &&
            header().state.load(std::memory_order_acquire) == IpcSegmentHeader_t::kReady) {
            return true;
        }
        if (boost::chrono::steady_clock::now() >= deadline) {
            mLastError = openFailure(size == 0 ? "the segment is empty, and nobody set it up"
                                               : "the segment was never marked ready");
            return false;
        }
        // Polls every kOpenPause until ready or the deadline.
        boost::this_thread::sleep_for(kOpenPause);
    }
}

bool IpcSerialAdapterSharedMemory::checkHeader() {
    const IpcSegmentHeader_t& found = header();
    if (std::memcmp(found.magic, IpcSegmentHeader_t::kMagic, sizeof found.magic) != 0) {
        mLastError = openFailure("the segment is not one of this plug-in");
        return false;
    }
    if (found.version != kVersion) {
        mLastError = (boost::format("Client/server versions do not match: the segment has version %1%, this "
                                    "plug-in %2%.") %
                      found.version % kVersion)
                         .str();
        return false;
    }
    if (found.ringCapacity != kRingCapacity) {
        mLastError = openFailure(
            (boost::format("rings of %1% bytes, not %2%") % found.ringCapacity % kRingCapacity).str());
        return false;
    }
    return true;
}

// The handle is opened before the start time is compared, so it is certain
// to be the server's own process and not a later one with its id.
bool IpcSerialAdapterSharedMemory::checkServerRuns() {
    const IpcSegmentHeader_t& found = header();
    // Kept open until the destructor closes it.
    mServerHandle = IpcProcess::openHandle(found.serverPid);
    if (mServerHandle < 0 || !IpcProcess::runs(found.serverPid, found.serverStart)) {
        mLastError = openFailure((boost::format("its server, process %1%, is gone") % found.serverPid).str());
        return false;
    }
    return true;
}

bool IpcSerialAdapterSharedMemory::claim() {
    std::int32_t none = 0;
    // Only one client wins; a failed compare-exchange writes the current owner into none, which
    // the message shows.
    if (!header().clientPid.compare_exchange_strong(none, static_cast<std::int32_t>(::getpid()))) {
        mLastError =
            openFailure((boost::format("the channel has a client already, process %1%") % none).str());
        return false;
    }
    return true;
}

void IpcSerialAdapterSharedMemory::connectParts() {
    IpcSegmentHeader_t& shared = header();
    char* const base = static_cast<char*>(mRegion.get_address());
    // The server's outgoing ring is the client's incoming one, and the other way round.
    IpcRing& toClient = mServer ? mOutgoing : mIncoming;
    IpcRing& toServer = mServer ? mIncoming : mOutgoing;
    // The ring data lies after the header: toClient's bytes at kHeaderSize, toServer's
    // kRingCapacity bytes further on.
    toClient.attach(&shared.toClient, base + kHeaderSize, kRingCapacity);
    toServer.attach(&shared.toServer, base + kHeaderSize + kRingCapacity, kRingCapacity);
    mOwnDoorbell.attach(mServer ? &shared.serverBell : &shared.clientBell);
    mPeerDoorbell.attach(mServer ? &shared.clientBell : &shared.serverBell);
}

void IpcSerialAdapterSharedMemory::markClosed() {
    (mServer ? header().serverClosed : header().clientClosed).store(1, std::memory_order_release);
    // Wakes the peer's readers so they notice the close.
    mPeerDoorbell.ring();
}

bool IpcSerialAdapterSharedMemory::peerClosed() const {
    return (mServer ? header().clientClosed : header().serverClosed).load(std::memory_order_acquire) != 0;
}

pid_t IpcSerialAdapterSharedMemory::peerProcess() const {
    // For a server, 0 until a client claims the channel.
    return mServer ? header().clientPid.load(std::memory_order_acquire) : header().serverPid;
}

// The name may stand for a newer segment of another server by now.
void IpcSerialAdapterSharedMemory::removeNameIfOurs() {
    struct stat ours;
    struct stat named;
    // The same inode and device mean the name still refers to this mapping; otherwise it belongs
    // to a newer segment and stays.
    if (::fstat(mObject.get_mapping_handle().handle, &ours) == 0 &&
        ::stat((kSharedMemoryDirectory + mName).c_str(), &named) == 0 && ours.st_ino == named.st_ino &&
        ours.st_dev == named.st_dev) {
        bip::shared_memory_object::remove(mName.c_str());
    }
}
