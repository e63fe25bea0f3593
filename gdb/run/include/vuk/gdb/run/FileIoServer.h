#pragma once

#include <sys/stat.h>

#include <atomic>
#include <boost/function.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vuk/gdb/run/FileIoRequest.h"
#include "vuk/gdb/run/HostDirectory.h"

class GdbClient;

// Answers the GDB File-I/O requests of a target that the client serves:
// descriptors 0, 1 and 2 are the console (the host descriptors given), other
// descriptors are files of the host folder set with setHostDirectory(). File
// calls without one, and "system", are refused with EPERM. Data moves through
// the target's memory with the client's reads and writes.
class FileIoServer {
public:
    // Host descriptors of the console.
    // Where the target's console goes: descriptors, or, when sink is set, a
    // function that takes what the target writes to 1 and 2 (with --json).
    struct Console {
        int input = 0;
        int output = 1;
        int error = 2;
        boost::function<void(int fd, const std::string& text)> sink;
    };
    // Sees what the target writes to its console, after it was written.
    typedef boost::function<void(const std::string& text)> OutputObserver;

    // Most bytes one read or write moves; larger requests move this much, as a
    // short read or write, so that no request makes an unbounded transfer.
    static constexpr std::size_t kMaxTransfer = 1 << 20;
    // Host files open at once.
    static constexpr std::size_t kMaxOpenFiles = 64;

    FileIoServer(GdbClient& client, Console console);
    FileIoServer(const FileIoServer&) = delete;
    FileIoServer& operator=(const FileIoServer&) = delete;
    // Closes the files the target left open.
    ~FileIoServer();

    // False, with the reason in getLastError(), when the folder cannot be opened.
    bool setHostDirectory(const std::string& folder);
    void setOutputObserver(OutputObserver observer) { mObserver = std::move(observer); }
    const std::string& getLastError() const { return mLastError; }

    // The packet that answers one request ("F" and the result). A read of the
    // console waits for input until `interrupted` is set; it then answers with
    // EINTR and the Ctrl-C flag, which asks the server to stop the target.
    std::string serve(const std::string& request, const std::atomic<bool>& interrupted);

private:
    // A call's outcome: a result, and on failure the host's errno.
    struct Outcome {
        std::int64_t result = 0;
        int error = 0;
        bool interrupted = false;
    };
    typedef FileIoRequest::Argument Argument;
    typedef Outcome (FileIoServer::*Call)(const std::vector<Argument>& arguments);

    static Outcome failed(int error);
    static std::string answer(const Outcome& outcome);
    static int protocolErrno(int hostErrno);

    Outcome callOpen(const std::vector<Argument>& arguments);
    Outcome callClose(const std::vector<Argument>& arguments);
    Outcome callRead(const std::vector<Argument>& arguments);
    Outcome callWrite(const std::vector<Argument>& arguments);
    Outcome callLseek(const std::vector<Argument>& arguments);
    Outcome callRename(const std::vector<Argument>& arguments);
    Outcome callUnlink(const std::vector<Argument>& arguments);
    Outcome callStat(const std::vector<Argument>& arguments);
    Outcome callFstat(const std::vector<Argument>& arguments);
    Outcome callGettimeofday(const std::vector<Argument>& arguments);
    Outcome callIsatty(const std::vector<Argument>& arguments);
    Outcome callSystem(const std::vector<Argument>& arguments);

    // Target memory: a pointer and a length within 32 bits, read or written whole.
    bool readTarget(const Argument& pointer, std::int64_t length, std::vector<std::uint8_t>& data);
    bool writeTarget(std::int64_t address, const std::vector<std::uint8_t>& data);
    // A "pointer/length" path, its length counting the final NUL.
    int readPath(const Argument& argument, std::string& path);
    // The same for a path in the host folder: EPERM while there is none.
    int readHostPath(const Argument& argument, std::string& path);
    // The host descriptor behind a target's file descriptor, or -1.
    int fileDescriptor(std::int64_t fd) const;
    // Waits until the console input has data; false once interrupted.
    bool awaitInput(const std::atomic<bool>& interrupted);
    Outcome writeStatus(const struct stat& status, std::int64_t address);
    // Host results (-1 and errno) as outcomes.
    static Outcome hostResult(long result);

    GdbClient& mClient;
    Console mConsole;
    HostDirectory mHostDirectory;
    // Target descriptor -> host descriptor.
    std::map<std::int64_t, int> mFiles;
    OutputObserver mObserver;
    std::string mLastError;
    const std::atomic<bool>* mInterrupted = nullptr;
};
