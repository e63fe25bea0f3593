/*
 * Serves a target's File-I/O requests on the host: serve parses a request, dispatches by name to
 * one call handler, and turns the handler's Outcome into the reply text. Handlers read and write
 * target memory through the GdbClient. They map protocol descriptors 0 to 2 onto the console's
 * descriptors and higher numbers onto host files opened beneath a HostDirectory, and they
 * translate host errno values to the protocol's numbers. mFiles maps protocol descriptors to host
 * descriptors. mInterrupted points at the flag of the current serve call, which a console read
 * polls so it can give up early.
 */
#include "vuk/gdb/run/FileIoServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cerrno>
#include <cstring>

#include "vuk/gdb/protocol/GdbClient.h"

namespace {

// The protocol's own numbers for errno, open flags and lseek origins.
const int kEperm = 1;
const int kEnoent = 2;
const int kEintr = 4;
const int kEbadf = 9;
const int kEacces = 13;
const int kEfault = 14;
const int kEbusy = 16;
const int kEexist = 17;
const int kEnodev = 19;
const int kEnotdir = 20;
const int kEisdir = 21;
const int kEinval = 22;
const int kEnfile = 23;
const int kEmfile = 24;
const int kEfbig = 27;
const int kEnospc = 28;
const int kEspipe = 29;
const int kErofs = 30;
const int kEnosys = 88;
const int kEnametoolong = 91;
const int kEunknown = 9999;

const std::int64_t kOpenAccess = 0x3;
const std::int64_t kOpenAppend = 0x8;
const std::int64_t kOpenCreate = 0x200;
const std::int64_t kOpenTruncate = 0x400;
const std::int64_t kOpenExclusive = 0x800;

// Target addresses are 32-bit, so every memory access must end at or below this.
const std::int64_t kMaxAddress = 0xFFFFFFFFll;
// Protocol descriptors 0, 1 and 2 are the console; files opened by the target are numbered from 3.
const int kFirstFile = 3;
// How often a wait for console input looks for an interruption.
const int kInputPollMs = 50;
// The protocol's struct stat and struct timeval, big-endian.
const std::size_t kStatSize = 64;

// Most significant byte first, keeping only the low bytes: 0x1234 with 4 bytes appends 00 00 12
// 34.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Negative values are written as a minus and the magnitude: -1 becomes "-1" and 26 becomes "1a".
std::string hex(std::int64_t value) {
    return value < 0 ? (boost::format("-%x") % (0 - static_cast<std::uint64_t>(value))).str()
                     : (boost::format("%x") % value).str();
}

// Retries after EINTR and stops at the first error or zero-byte write; written tells how much went
// out either way, so a caller can report a partial write.
bool writeAll(int fd, const std::vector<std::uint8_t>& data, std::size_t& written) {
    written = 0;
    while (written < data.size()) {
        const ssize_t count = ::write(fd, data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// True only for exactly count arguments, none of them a pointer/length pair.
bool plain(const std::vector<FileIoRequest::Argument>& arguments, std::size_t count) {
    if (arguments.size() != count) {
        return false;
    }
    for (const FileIoRequest::Argument& argument : arguments) {
        if (argument.hasLength) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Namespace-scope definitions of the class constants: std::min takes kMaxTransfer by reference,
// which before C++17 needs such a definition.
constexpr std::size_t FileIoServer::kMaxTransfer;
constexpr std::size_t FileIoServer::kMaxOpenFiles;

FileIoServer::FileIoServer(GdbClient& client, Console console) : mClient(client), mConsole(console) {}

// Closes every host file the target left open; the console's descriptors are not in mFiles and
// stay open.
FileIoServer::~FileIoServer() {
    for (const auto& file : mFiles) {
        ::close(file.second);
    }
}

bool FileIoServer::setHostDirectory(const std::string& folder) {
    if (!mHostDirectory.open(folder)) {
        mLastError = "Unable to open the host folder \"" + folder + "\": " + std::strerror(errno) + ".";
        return false;
    }
    return true;
}

// Any host errno without a protocol number becomes kEunknown.
int FileIoServer::protocolErrno(int hostErrno) {
    switch (hostErrno) {
        case EPERM:
            return kEperm;
        case ENOENT:
            return kEnoent;
        case EINTR:
            return kEintr;
        case EBADF:
            return kEbadf;
        case EACCES:
            return kEacces;
        case EFAULT:
            return kEfault;
        case EBUSY:
            return kEbusy;
        case EEXIST:
            return kEexist;
        case ENODEV:
            return kEnodev;
        case ENOTDIR:
            return kEnotdir;
        case EISDIR:
            return kEisdir;
        case EINVAL:
            return kEinval;
        case ENFILE:
            return kEnfile;
        case EMFILE:
            return kEmfile;
        case EFBIG:
            return kEfbig;
        case ENOSPC:
            return kEnospc;
        case ESPIPE:
            return kEspipe;
        case EROFS:
            return kErofs;
        case ENOSYS:
            return kEnosys;
        case ENAMETOOLONG:
            return kEnametoolong;
        default:
            return kEunknown;
    }
}

FileIoServer::Outcome FileIoServer::failed(int error) {
    Outcome outcome;
    outcome.result = -1;
    outcome.error = error;
    return outcome;
}

// errno is read only for a negative result, so this must be called directly after the host call,
// before anything else can change errno.
FileIoServer::Outcome FileIoServer::hostResult(long result) {
    if (result < 0) {
        return failed(errno);
    }
    Outcome outcome;
    outcome.result = result;
    return outcome;
}

// Builds F and the result in hex, then the protocol errno on failure or interruption, then C for
// an interruption. An interrupted read with EINTR gives "F-1,4,C" and a 5-byte write gives "F5".
std::string FileIoServer::answer(const Outcome& outcome) {
    std::string text = "F" + hex(outcome.result);
    if (outcome.result < 0 || outcome.interrupted) {
        text += "," + hex(protocolErrno(outcome.error));
    }
    if (outcome.interrupted) {
        text += ",C";
    }
    return text;
}

// An unparsable request answers EINVAL and an unknown name answers ENOSYS, without touching any
// state.
std::string FileIoServer::serve(const std::string& request, const std::atomic<bool>& interrupted) {
    static const std::map<std::string, Call> kCalls = {
        {"open", &FileIoServer::callOpen},     {"close", &FileIoServer::callClose},
        {"read", &FileIoServer::callRead},     {"write", &FileIoServer::callWrite},
        {"lseek", &FileIoServer::callLseek},   {"rename", &FileIoServer::callRename},
        {"unlink", &FileIoServer::callUnlink}, {"stat", &FileIoServer::callStat},
        {"fstat", &FileIoServer::callFstat},   {"gettimeofday", &FileIoServer::callGettimeofday},
        {"isatty", &FileIoServer::callIsatty}, {"system", &FileIoServer::callSystem},
    };
    FileIoRequest parsed;
    if (!parsed.parse(request)) {
        return answer(failed(EINVAL));
    }
    const auto call = kCalls.find(parsed.name());
    if (call == kCalls.end()) {
        return answer(failed(ENOSYS));
    }
    // Set before every dispatch, since callRead dereferences it while waiting for console input;
    // the pointer is used only during this call.
    mInterrupted = &interrupted;
    return answer((this->*call->second)(parsed.arguments()));
}

bool FileIoServer::readTarget(const Argument& pointer, std::int64_t length, std::vector<std::uint8_t>& data) {
    // The last byte, pointer + length - 1, must fit in 32 bits: pointer 0xFFFFFFF0 with length 16
    // passes, and with length 17 it fails.
    if (pointer.value < 0 || length < 0 || pointer.value + length - 1 > kMaxAddress) {
        return false;
    }
    return mClient.readMemoryPieces(static_cast<std::uint32_t>(pointer.value),
                                    static_cast<std::size_t>(length), data);
}

bool FileIoServer::writeTarget(std::int64_t address, const std::vector<std::uint8_t>& data) {
    if (address < 0 || address + static_cast<std::int64_t>(data.size()) - 1 > kMaxAddress) {
        return false;
    }
    return mClient.writeMemoryPieces(static_cast<std::uint32_t>(address), data);
}

// Returns 0 or a plain host errno value, not a negated one, which callers hand to failed. The
// length must be at least 1 and at most PATH_MAX.
int FileIoServer::readPath(const Argument& argument, std::string& path) {
    if (!argument.hasLength || argument.length < 1) {
        return EINVAL;
    }
    if (argument.length > PATH_MAX) {
        return ENAMETOOLONG;
    }
    std::vector<std::uint8_t> bytes;
    if (!readTarget(argument, argument.length, bytes)) {
        return EFAULT;
    }
    // The length counts the final NUL.
    if (bytes.back() != 0) {
        return EINVAL;
    }
    // Only the trailing NUL is dropped; a NUL earlier in the bytes stays in the string, where
    // HostDirectory's path check refuses it.
    path.assign(bytes.begin(), bytes.end() - 1);
    return 0;
}

// Without a host folder, paths are refused with EPERM before any target memory is read.
int FileIoServer::readHostPath(const Argument& argument, std::string& path) {
    return mHostDirectory.isOpen() ? readPath(argument, path) : EPERM;
}

// -1 for a number the target never opened, the console's 0 to 2 included.
int FileIoServer::fileDescriptor(std::int64_t fd) const {
    const auto file = mFiles.find(fd);
    return file == mFiles.end() ? -1 : file->second;
}

FileIoServer::Outcome FileIoServer::callOpen(const std::vector<Argument>& arguments) {
    // The arguments are the path as pointer/length, then the protocol's open flags, then the mode,
    // the last two as plain numbers.
    if (arguments.size() != 3 || arguments[1].hasLength || arguments[2].hasLength) {
        return failed(EINVAL);
    }
    if (!mHostDirectory.isOpen()) {
        return failed(EPERM);
    }
    const std::int64_t flags = arguments[1].value;
    const std::int64_t known = kOpenAccess | kOpenAppend | kOpenCreate | kOpenTruncate | kOpenExclusive;
    // Unknown flag bits and the access value 3 are refused; the access values 0, 1 and 2 map to
    // O_RDONLY, O_WRONLY and O_RDWR.
    if ((flags & ~known) != 0 || (flags & kOpenAccess) == kOpenAccess) {
        return failed(EINVAL);
    }
    std::string path;
    if (const int error = readPath(arguments[0], path)) {
        return failed(error);
    }
    // The limit is checked before the host open, so a refused open never leaves a host descriptor
    // behind.
    if (mFiles.size() >= kMaxOpenFiles) {
        return failed(EMFILE);
    }
    const int access = (flags & kOpenAccess) == 1 ? O_WRONLY : (flags & kOpenAccess) == 2 ? O_RDWR : O_RDONLY;
    const int hostFlags = access | ((flags & kOpenAppend) ? O_APPEND : 0) |
                          ((flags & kOpenCreate) ? O_CREAT : 0) | ((flags & kOpenTruncate) ? O_TRUNC : 0) |
                          ((flags & kOpenExclusive) ? O_EXCL : 0);
    // The mode keeps only the permission bits, so 0x1a4 is 0644; openFile returns a negated errno
    // on failure.
    const int host = mHostDirectory.openFile(path, hostFlags, static_cast<mode_t>(arguments[2].value & 0777));
    if (host < 0) {
        return failed(-host);
    }
    // The lowest free number from 3 is reused: with 3 and 5 open, the next open gets 4.
    std::int64_t fd = kFirstFile;
    while (mFiles.count(fd)) {
        ++fd;
    }
    mFiles[fd] = host;
    Outcome outcome;
    outcome.result = fd;
    return outcome;
}

FileIoServer::Outcome FileIoServer::callClose(const std::vector<Argument>& arguments) {
    if (!plain(arguments, 1)) {
        return failed(EINVAL);
    }
    const std::int64_t fd = arguments[0].value;
    if (fd >= 0 && fd < kFirstFile) {
        return Outcome();  // the console stays open
    }
    const int host = fileDescriptor(fd);
    if (host < 0) {
        return failed(EBADF);
    }
    // Erased before the close, so the number is free again even when close reports an error.
    mFiles.erase(fd);
    return hostResult(::close(host));
}

bool FileIoServer::awaitInput(const std::atomic<bool>& interrupted) {
    // Polls in kInputPollMs slices, so an interruption is seen within one slice; returns false
    // only when interrupted.
    pollfd input{mConsole.input, POLLIN, 0};
    while (!interrupted) {
        const int ready = ::poll(&input, 1, kInputPollMs);
        if (ready != 0 && !(ready < 0 && errno == EINTR)) {
            return true;  // data, end of input, or an error that the read reports
        }
    }
    return false;
}

FileIoServer::Outcome FileIoServer::callRead(const std::vector<Argument>& arguments) {
    // The arguments are descriptor, buffer address and count. The count is clipped to
    // kMaxTransfer, so a result below the count requested is possible.
    if (!plain(arguments, 3) || arguments[2].value < 0 || arguments[2].value > kMaxAddress) {
        return failed(EINVAL);
    }
    const std::int64_t fd = arguments[0].value;
    const int host = fd == 0 ? mConsole.input : fileDescriptor(fd);
    if (host < 0 || fd == 1 || fd == 2) {
        return failed(EBADF);
    }
    // Only the console read waits, so Ctrl-C can cut it short and the reply becomes F-1,4,C.
    if (fd == 0 && !awaitInput(*mInterrupted)) {
        Outcome outcome = failed(EINTR);
        outcome.interrupted = true;
        return outcome;
    }
    std::vector<std::uint8_t> data(
        std::min<std::size_t>(static_cast<std::size_t>(arguments[2].value), kMaxTransfer));
    ssize_t count;
    do {
        count = ::read(host, data.data(), data.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        return failed(errno);
    }
    data.resize(static_cast<std::size_t>(count));
    // Only the count bytes actually read are copied back to the target.
    if (!writeTarget(arguments[1].value, data)) {
        return failed(EFAULT);
    }
    Outcome outcome;
    outcome.result = count;
    return outcome;
}

FileIoServer::Outcome FileIoServer::callWrite(const std::vector<Argument>& arguments) {
    if (!plain(arguments, 3) || arguments[2].value < 0 || arguments[2].value > kMaxAddress) {
        return failed(EINVAL);
    }
    const std::int64_t fd = arguments[0].value;
    // 1 and 2 go to the console's output and error descriptors, 0 is refused, and any other number
    // must be an open file.
    const int host = fd == 1 ? mConsole.output : fd == 2 ? mConsole.error : fileDescriptor(fd);
    if (host < 0 || fd == 0) {
        return failed(EBADF);
    }
    std::vector<std::uint8_t> data;
    const std::int64_t length = std::min<std::int64_t>(arguments[2].value, kMaxTransfer);
    if (!readTarget(arguments[1], length, data)) {
        return failed(EFAULT);
    }
    std::size_t written = 0;
    bool complete = true;
    // A sink, when set, takes console text in place of the descriptors and counts as having
    // written all of it.
    if (fd < kFirstFile && mConsole.sink) {
        mConsole.sink(static_cast<int>(fd), std::string(data.begin(), data.end()));
        written = data.size();
    } else {
        complete = writeAll(host, data, written);
    }
    // The observer sees only console bytes that went out; TargetRunner's until matcher gets target
    // output this way.
    if (written > 0 && fd < kFirstFile && mObserver) {
        mObserver(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(written)));
    }
    // A partial write reports the bytes written as success; an error is reported only when nothing
    // went out.
    if (!complete && written == 0) {
        return failed(errno);
    }
    Outcome outcome;
    outcome.result = static_cast<std::int64_t>(written);
    return outcome;
}

FileIoServer::Outcome FileIoServer::callLseek(const std::vector<Argument>& arguments) {
    if (!plain(arguments, 3) || arguments[2].value < 0 || arguments[2].value > 2) {
        return failed(EINVAL);
    }
    const int host = fileDescriptor(arguments[0].value);
    if (host < 0) {
        // The console cannot seek, so 0 to 2 give ESPIPE rather than EBADF.
        return failed(arguments[0].value >= 0 && arguments[0].value < kFirstFile ? ESPIPE : EBADF);
    }
    // The protocol's origins 0, 1 and 2 are SEEK_SET, SEEK_CUR and SEEK_END.
    static const int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return hostResult(::lseek(host, static_cast<off_t>(arguments[1].value), kOrigins[arguments[2].value]));
}

FileIoServer::Outcome FileIoServer::callRename(const std::vector<Argument>& arguments) {
    if (arguments.size() != 2) {
        return failed(EINVAL);
    }
    std::string from;
    std::string to;
    // Only the first path goes through readHostPath, whose EPERM check covers both. Both paths are
    // read before anything on the host changes.
    if (const int error = readHostPath(arguments[0], from)) {
        return failed(error);
    }
    if (const int error = readPath(arguments[1], to)) {
        return failed(error);
    }
    const int result = mHostDirectory.rename(from, to);
    return result < 0 ? failed(-result) : Outcome();
}

FileIoServer::Outcome FileIoServer::callUnlink(const std::vector<Argument>& arguments) {
    if (arguments.size() != 1) {
        return failed(EINVAL);
    }
    std::string path;
    if (const int error = readHostPath(arguments[0], path)) {
        return failed(error);
    }
    const int result = mHostDirectory.unlink(path);
    return result < 0 ? failed(-result) : Outcome();
}

// Lays out 64 bytes: seven 4-byte fields, then size, block size and block count as 8 bytes each,
// then three 4-byte times, so 28 + 24 + 12 equals kStatSize.
FileIoServer::Outcome FileIoServer::writeStatus(const struct stat& status, std::int64_t address) {
    std::vector<std::uint8_t> out;
    out.reserve(kStatSize);
    putBigEndian(out, status.st_dev, 4);
    putBigEndian(out, status.st_ino, 4);
    // The protocol's mode bits are the usual octal ones, for files and folders only.
    putBigEndian(out, status.st_mode & (S_IFREG | S_IFDIR | 0777), 4);
    putBigEndian(out, status.st_nlink, 4);
    putBigEndian(out, status.st_uid, 4);
    putBigEndian(out, status.st_gid, 4);
    putBigEndian(out, status.st_rdev, 4);
    putBigEndian(out, static_cast<std::uint64_t>(status.st_size), 8);
    putBigEndian(out, static_cast<std::uint64_t>(status.st_blksize), 8);
    putBigEndian(out, static_cast<std::uint64_t>(status.st_blocks), 8);
    putBigEndian(out, static_cast<std::uint64_t>(status.st_atime), 4);
    putBigEndian(out, static_cast<std::uint64_t>(status.st_mtime), 4);
    putBigEndian(out, static_cast<std::uint64_t>(status.st_ctime), 4);
    return writeTarget(address, out) ? Outcome() : failed(EFAULT);
}

FileIoServer::Outcome FileIoServer::callStat(const std::vector<Argument>& arguments) {
    if (arguments.size() != 2 || arguments[1].hasLength) {
        return failed(EINVAL);
    }
    std::string path;
    if (const int error = readHostPath(arguments[0], path)) {
        return failed(error);
    }
    struct stat status {};
    const int result = mHostDirectory.stat(path, status);
    return result < 0 ? failed(-result) : writeStatus(status, arguments[1].value);
}

FileIoServer::Outcome FileIoServer::callFstat(const std::vector<Argument>& arguments) {
    if (!plain(arguments, 2)) {
        return failed(EINVAL);
    }
    const std::int64_t fd = arguments[0].value;
    // The console descriptors are given to fstat directly, since they are not in mFiles.
    const int host = fd == 0   ? mConsole.input
                     : fd == 1 ? mConsole.output
                     : fd == 2 ? mConsole.error
                               : fileDescriptor(fd);
    struct stat status {};
    if (host < 0) {
        return failed(EBADF);
    }
    if (::fstat(host, &status) != 0) {
        return failed(errno);
    }
    return writeStatus(status, arguments[1].value);
}

FileIoServer::Outcome FileIoServer::callGettimeofday(const std::vector<Argument>& arguments) {
    if (!plain(arguments, 2)) {
        return failed(EINVAL);
    }
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::vector<std::uint8_t> out;
    // Four bytes of seconds, then eight of microseconds, 12 bytes in all.
    putBigEndian(out, static_cast<std::uint64_t>(now.tv_sec), 4);
    putBigEndian(out, static_cast<std::uint64_t>(now.tv_usec), 8);
    // The time goes to the first argument; the second only has to be a plain number.
    return writeTarget(arguments[0].value, out) ? Outcome() : failed(EFAULT);
}

FileIoServer::Outcome FileIoServer::callIsatty(const std::vector<Argument>& arguments) {
    if (!plain(arguments, 1)) {
        return failed(EINVAL);
    }
    const std::int64_t fd = arguments[0].value;
    if (fd >= 0 && fd < kFirstFile) {
        Outcome outcome;
        outcome.result = 1;  // the console, as the protocol has it
        return outcome;
    }
    // Another open file gives the default outcome, not a terminal; an unknown number gives EBADF.
    return fileDescriptor(fd) < 0 ? failed(EBADF) : Outcome();
}

// Running host commands for a target is never allowed.
FileIoServer::Outcome FileIoServer::callSystem(const std::vector<Argument>&) { return failed(EPERM); }
