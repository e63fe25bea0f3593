// vuk.proc: run programs to their end, spawn them in the background, find
// them on the search path.
#include "vuk/lua/proc/ProcessModule.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ChildProcess.h"
#include "ChildReaper.h"
#include "Command.h"
#include "ProcessRunner.h"
#include "ProcessStreams.h"
#include "vuk/lua/core/Descriptor.h"
#include "vuk/lua/core/Helpers.h"
#include "vuk/lua/core/LuaBox.h"

namespace {

using vuk::Descriptor;
using vuk::LuaBox;
using vuk::proc::ChildProcess;
using vuk::proc::ChildReaper;
using vuk::proc::Command;
using vuk::proc::ProcessStreams;

constexpr const char* kHandleName = "vuk.proc.handle";
// How long kill waits for a process after SIGKILL before it leaves it to
// ChildReaper, and how long a gentler signal has before SIGKILL follows.
constexpr double kKillWaitMs = 5000;
constexpr double kDefaultGraceMs = 3000;

// Lives in a userdata; its destructor runs when the userdata is collected.
struct Handle {
    int64_t pid = -1;
    bool reaped = false;
    int32_t code = -1;
    std::unique_ptr<ProcessStreams> streams;  // when stdout or stderr is "pipe"
};

// The stdout and stderr words of spawn that are not file names.
constexpr const char* kPipe = "pipe";
constexpr const char* kMerge = "merge";

struct Signal {
    const char* name;
    int number;
};

constexpr Signal kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},
};

// What run and spawn keep in a LuaBox while they read Lua values or push results.
struct Job {
    Command command;
    vuk::proc::RunResult result;
};

void pushText(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

void setField(lua_State* L, const char* name, const std::string& text) {
    pushText(L, text);
    lua_setfield(L, -2, name);
}

int run(lua_State* L) {
    ChildReaper::reapLeftovers();
    lua_settop(L, 2);
    return vuk::guard(L, [&] {
        Job& job = LuaBox::push<Job>(L);
        std::string message;
        if (!job.command.collect(L, 1, 2)) {
            return vuk::pushMessage(L, job.command.message());
        }
        vuk::proc::ProcessRunner runner(job.command);
        if (!runner.run(job.result, message)) {
            return vuk::pushMessage(L, message);
        }
        lua_createtable(L, 0, 5);
        lua_pushinteger(L, job.result.code);
        lua_setfield(L, -2, "code");
        setField(L, "stdout", job.result.out);
        setField(L, "stderr", job.result.err);
        lua_pushboolean(L, job.result.timedOut);
        lua_setfield(L, -2, "timedOut");
        lua_pushboolean(L, job.result.truncated);
        lua_setfield(L, -2, "truncated");
        return 1;
    });
}

// An output file of spawn, appended to; empty path: the null device.
Descriptor openOutput(const std::string& path, const Descriptor& null, std::string& message) {
    if (path.empty()) {
        return Descriptor(fcntl(null.get(), F_DUPFD_CLOEXEC, 3));
    }
    Descriptor file =
        Descriptor::aboveStandard(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid()) {
        message = (path + ": " + std::strerror(errno)).substr(0, 511);
    }
    return file;
}

// An output of spawn: a pipe whose read end goes to readEnd, or a file.
Descriptor openStream(const std::string& path, const Descriptor& null, Descriptor& readEnd,
                      std::string& message) {
    if (path != kPipe) {
        return openOutput(path, null, message);
    }
    Descriptor writeEnd;
    int error = Descriptor::pipe(readEnd, writeEnd);
    if (error != 0) {
        message = std::string("cannot create a pipe: ") + std::strerror(error);
    }
    return writeEnd;
}

// The standard input of spawn: the null device, or an anonymous file that
// holds the stdin text, so the child reads it at its own pace and nothing
// here waits for it.
Descriptor openInput(const Command& command, const Descriptor& null) {
    if (!command.hasStdin()) {
        return Descriptor(fcntl(null.get(), F_DUPFD_CLOEXEC, 3));
    }
    Descriptor file = Descriptor::aboveStandard(memfd_create("vuk-proc-stdin", MFD_CLOEXEC));
    const std::string& text = command.stdinText();
    for (size_t done = 0; file.valid() && done < text.size();) {
        ssize_t n = write(file.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            file.reset();
        }
        done += static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
    if (file.valid() && lseek(file.get(), 0, SEEK_SET) != 0) {
        file.reset();
    }
    return file;
}

Handle* pushHandle(lua_State* L, pid_t pid) {
    auto* handle = new (lua_newuserdatauv(L, sizeof(Handle), 0)) Handle;
    handle->pid = pid;
    luaL_setmetatable(L, kHandleName);
    return handle;
}

// The pipes and files of a spawn, and its child once started.
struct SpawnJob {
    Command command;
    Descriptor outRead;
    Descriptor errRead;
    std::unique_ptr<ProcessStreams> streams;
};

int spawn(lua_State* L) {
    ChildReaper::reapLeftovers();
    lua_settop(L, 2);
    return vuk::guard(L, [&] {
        SpawnJob& job = LuaBox::push<SpawnJob>(L);
        Command& command = job.command;
        if (!command.collect(L, 1, 2)) {
            return vuk::pushMessage(L, command.message());
        }
        std::string message;
        Descriptor null = Descriptor::aboveStandard(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null.valid()) {
            return vuk::pushErrno(L, "/dev/null", errno);
        }
        Descriptor in = openInput(command, null);
        if (!in.valid()) {
            return vuk::pushErrno(L, "stdin", errno);
        }
        Descriptor out = openStream(command.stdoutPath(), null, job.outRead, message);
        if (!out.valid()) {
            return vuk::pushMessage(L, message);
        }
        bool merged = command.mergeStderr() || command.stderrPath() == kMerge;
        Descriptor err = openStream(merged ? "" : command.stderrPath(), null, job.errRead, message);
        if (!err.valid()) {
            return vuk::pushMessage(L, message);
        }
        pid_t pid = ChildProcess::start(command, in.get(), out.get(), merged ? out.get() : err.get(),
                                        ChildProcess::Group::Session, message);
        if (pid < 0) {
            return vuk::pushMessage(L, message);
        }
        if (job.outRead.valid() || job.errRead.valid()) {
            job.streams = std::make_unique<ProcessStreams>(std::move(job.outRead), std::move(job.errRead),
                                                           static_cast<size_t>(command.outputLimit()));
        }
        Handle* handle = pushHandle(L, pid);
        handle->streams = std::move(job.streams);
        return 1;
    });
}

int which(lua_State* L) {
    const char* name = vuk::checkCString(L, 1);
    return vuk::guard(L, [&] {
        std::string path = vuk::proc::which(name, std::getenv("PATH"), "");
        if (path.empty()) {
            lua_pushnil(L);
        } else {
            pushText(L, path);
        }
        return 1;
    });
}

Handle* checkHandle(lua_State* L) { return static_cast<Handle*>(luaL_checkudata(L, 1, kHandleName)); }

// Stores the code once the process has ended; true then.
bool settle(Handle* handle, bool ended, int code) {
    if (ended) {
        handle->reaped = true;
        handle->code = code;
    }
    return ended;
}

bool reapHandle(Handle* handle) {
    if (handle->reaped) {
        return true;
    }
    int code = -1;
    bool ended = ChildProcess::reap(static_cast<pid_t>(handle->pid), code);
    return settle(handle, ended, code);
}

// Waits up to timeoutMs (negative: no limit) for the handle's process.
bool waitHandle(Handle* handle, double timeoutMs) {
    if (handle->reaped) {
        return true;
    }
    int code = -1;
    bool ended = ChildProcess::waitFor(static_cast<pid_t>(handle->pid), timeoutMs, code);
    return settle(handle, ended, code);
}

int alive(lua_State* L) {
    Handle* handle = checkHandle(L);
    ChildReaper::reapLeftovers();
    lua_pushboolean(L, !reapHandle(handle));
    return 1;
}

int checkSignal(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) {
        return SIGKILL;
    }
    if (lua_type(L, index) == LUA_TNUMBER) {
        lua_Integer number = luaL_checkinteger(L, index);
        luaL_argcheck(L, number > 0 && number < NSIG, index, "not a signal number");
        return static_cast<int>(number);
    }
    const char* name = vuk::checkCString(L, index);
    if (std::strncmp(name, "SIG", 3) == 0) {
        name += 3;
    }
    for (const Signal& signal : kSignals) {
        if (std::strcmp(signal.name, name) == 0) {
            return signal.number;
        }
    }
    return luaL_argerror(L, index, lua_pushfstring(L, "unknown signal '%s'", lua_tostring(L, index)));
}

double checkMilliseconds(lua_State* L, int index, double fallback) {
    double ms = static_cast<double>(luaL_optnumber(L, index, fallback));
    luaL_argcheck(L, ms >= 0, index, "a number of milliseconds (0 or more) expected");
    return ms;
}

// kill([signal [, grace]]): sends the signal (SIGKILL by default) to the
// process group; a process that outlives the grace gets SIGKILL. The code.
int killProcess(lua_State* L) {
    Handle* handle = checkHandle(L);
    int signal = checkSignal(L, 2);
    double grace = checkMilliseconds(L, 3, kDefaultGraceMs);
    ChildReaper::reapLeftovers();
    auto pid = static_cast<pid_t>(handle->pid);
    if (!reapHandle(handle)) {
        ChildProcess::signalGroup(pid, signal);
        if (signal == SIGKILL || !waitHandle(handle, grace)) {
            if (signal != SIGKILL) {
                ChildProcess::signalGroup(pid, SIGKILL);
            }
            if (!waitHandle(handle, kKillWaitMs)) {
                vuk::guard(L, [&] {
                    ChildReaper::adopt(pid);
                    return 0;
                });
                settle(handle, true, -1);
            }
        }
    }
    if (handle->streams) {
        handle->streams->close();
    }
    lua_pushinteger(L, handle->code);
    return 1;
}

// wait([timeout]): the code once the process has ended, or nil and a
// message when it still runs after timeout milliseconds (none: no limit).
int waitProcess(lua_State* L) {
    Handle* handle = checkHandle(L);
    double timeout = lua_isnoneornil(L, 2) ? -1 : checkMilliseconds(L, 2, 0);
    ChildReaper::reapLeftovers();
    if (!waitHandle(handle, std::isinf(timeout) ? -1 : timeout)) {
        lua_pushnil(L);
        lua_pushliteral(L, "the process is still running");
        return 2;
    }
    lua_pushinteger(L, handle->code);
    return 1;
}

int handleIndex(lua_State* L) {
    Handle* handle = checkHandle(L);
    const char* key = lua_tostring(L, 2);
    if (key && std::strcmp(key, "pid") == 0) {
        lua_pushinteger(L, handle->pid);
        return 1;
    }
    lua_getfield(L, lua_upvalueindex(1), key ? key : "");
    return 1;
}

// A handle that is collected closes its pipes and leaves its process
// running; the process is reaped now if it has ended, or later by ChildReaper.
int handleCollect(lua_State* L) {
    Handle* handle = checkHandle(L);
    bool reaped = reapHandle(handle);
    return vuk::guard(L, [&] {
        if (!reaped) {
            ChildReaper::adopt(static_cast<pid_t>(handle->pid));
        }
        handle->~Handle();
        return 0;
    });
}

// What read and lines give: the text and the stream's name, nil at the end,
// or nil and "timeout".
int readStreams(lua_State* L, Handle* handle, double timeout, bool lines) {
    if (!handle->streams) {
        return luaL_error(L, "neither stdout nor stderr of this process is a pipe");
    }
    std::string text;
    ProcessStreams::Stream from = ProcessStreams::Stream::Out;
    ProcessStreams::Read outcome = ProcessStreams::Read::End;
    vuk::guard(L, [&] {
        outcome = handle->streams->read(timeout, lines, text, from);
        return 0;
    });
    ChildReaper::reapLeftovers();
    switch (outcome) {
        case ProcessStreams::Read::Data:
            pushText(L, text);
            lua_pushstring(L, from == ProcessStreams::Stream::Out ? "stdout" : "stderr");
            return 2;
        case ProcessStreams::Read::TimedOut:
            lua_pushnil(L);
            lua_pushliteral(L, "timeout");
            return 2;
        case ProcessStreams::Read::End:
            break;
    }
    lua_pushnil(L);
    return 1;
}

// The optional time-out at index: negative when there is none.
double optionalTimeout(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) {
        return -1;
    }
    double timeout = checkMilliseconds(L, index, 0);
    return std::isinf(timeout) ? -1 : timeout;
}

// read([timeout]): the next chunk of output as it comes.
int readOutput(lua_State* L) {
    Handle* handle = checkHandle(L);
    return readStreams(L, handle, optionalTimeout(L, 2), false);
}

int nextLine(lua_State* L) {
    auto* handle = static_cast<Handle*>(luaL_checkudata(L, lua_upvalueindex(1), kHandleName));
    return readStreams(L, handle, lua_tonumber(L, lua_upvalueindex(2)), true);
}

// lines([timeout]): an iterator over the lines of output, each read with
// the time-out.
int lines(lua_State* L) {
    checkHandle(L);
    double timeout = optionalTimeout(L, 2);
    lua_settop(L, 1);
    lua_pushnumber(L, timeout);
    lua_pushcclosure(L, nextLine, 2);
    return 1;
}

int handleToString(lua_State* L) {
    Handle* handle = checkHandle(L);
    lua_pushfstring(L, "%s (pid %I)", kHandleName, static_cast<lua_Integer>(handle->pid));
    return 1;
}

const luaL_Reg kHandleMethods[] = {{"alive", alive},     {"kill", killProcess}, {"wait", waitProcess},
                                   {"read", readOutput}, {"lines", lines},      {nullptr, nullptr}};

const luaL_Reg kProcFunctions[] = {{"run", run}, {"spawn", spawn}, {"which", which}, {nullptr, nullptr}};

void registerHandle(lua_State* L) {
    if (!luaL_newmetatable(L, kHandleName)) {
        lua_pop(L, 1);
        return;
    }
    luaL_newlib(L, kHandleMethods);
    lua_pushcclosure(L, handleIndex, 1);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, handleCollect);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, handleToString);
    lua_setfield(L, -2, "__tostring");
    lua_pop(L, 1);
}

}  // namespace

extern "C" int luaopen_vuk_proc(lua_State* L) {
    luaL_checkversion(L);
    registerHandle(L);
    luaL_newlib(L, kProcFunctions);
    return 1;
}
