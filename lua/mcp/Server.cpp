/*
 * Runs one MCP server over stdio as line-delimited JSON-RPC. A reader thread reads lines, rejects
 * malformed ones and answers pings, cancellations and replies to the server's own requests itself;
 * it queues everything else in the inbox. run, on the Lua thread, pops each message and dispatches
 * it inside a protected call, to built-in methods or to the definition's methods table.
 * Process-wide atomics ensure only one server holds stdio, and they let SIGTERM wake the reader
 * through an eventfd. start and stop must pair: stop joins the reader before closing descriptors
 * and giving back stdio and signal handlers.
 */
#include "Server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "HandlerContext.h"
#include "JsonText.h"
#include "LineReader.h"
#include "ValueText.h"
#include "vuk/common/ThreadName.h"
#include "vuk/lua/core/Helpers.h"
#include "vuk/lua/json/Json.h"

namespace vuk::mcp {
namespace {

// The metatable name is registered by push and checked by collectServer.
constexpr const char* kServerMeta = "vuk.mcp.server";
// The revisions whose messages this server speaks; any other request is
// answered with the newest.
constexpr const char* kKnownVersions[] = {Server::kProtocolVersion, "2024-11-05"};
// A line longer than this is refused; it also bounds the reader's memory.
constexpr size_t kMaxLineLength = 16 * 1024 * 1024;
// A message at least this long is collected right after it is handled.
constexpr size_t kCollectAfter = 1024 * 1024;
// How long a handler may go on once the input has ended.
constexpr std::chrono::seconds kGrace(2);

// stdio belongs to one server at a time, in the whole process.
std::atomic<bool> sServing{false};
// The descriptor SIGTERM writes to; -1 while nobody serves.
std::atomic<int> sTermWake{-1};
// onTerm sets this, takeSignals clears it, and terminated() reads it for the stop message.
std::atomic<bool> sTerminated{false};

// This runs as a signal handler, so it only touches the atomics and calls write(); a failed write
// is left unreported.
void onTerm(int) {
    int fd = sTermWake.load();
    uint64_t one = 1;
    sTerminated = true;
    if (fd >= 0 && write(fd, &one, sizeof(one)) < 0) {
        return;
    }
}

// An eventfd takes an 8-byte counter; with EFD_NONBLOCK a write that would overflow the counter
// fails, and that is only logged.
void wake(int fd) {
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof(one)) < 0) {
        vuk::log::write(vuk::log::Level::Warn, "cannot wake the reader");
    }
}

// Resetting to -1 makes a second stop() harmless for this descriptor.
void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

// "/home/me/tools/server.lua:12: boom" becomes "server.lua:12: boom": the
// client needs the place, not the folders of this machine.
std::string withoutFolders(const std::string& line) {
    // Finds the first colon followed by digits and another colon, the "file:line:" marker; in "a:b
    // /x/y.lua:3: e" the colon before "b" is skipped.
    size_t colon = line.find(':');
    while (colon != std::string::npos) {
        size_t digits = colon + 1;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) {
            ++digits;
        }
        if (digits > colon + 1 && digits < line.size() && line[digits] == ':') {
            break;
        }
        colon = line.find(':', colon + 1);
    }
    if (colon == std::string::npos) {
        return line;
    }
    // The search for a slash stops at the marker, so slashes in the message text after it stay.
    size_t slash = line.rfind('/', colon);
    return slash == std::string::npos ? line : line.substr(slash + 1);
}

bool isString(const json::Value* value, const char* text) {
    return value && value->IsString() && std::strcmp(value->GetString(), text) == 0;
}

// Echoes the client's version when it is one of kKnownVersions: asking "2024-11-05" gets
// "2024-11-05", while an unknown or non-string value gets kProtocolVersion.
const char* negotiatedVersion(const json::Value* params) {
    const json::Value* asked = memberOf(params, "protocolVersion");
    for (const char* version : kKnownVersions) {
        if (isString(asked, version)) {
            return version;
        }
    }
    return Server::kProtocolVersion;
}

// The Server was built by placement new in the userdata, so __gc runs only its destructor; Lua
// frees the bytes.
int collectServer(lua_State* L) {
    static_cast<Server*>(luaL_checkudata(L, 1, kServerMeta))->~Server();
    return 0;
}

// An error table's message field stands for the error.
int messageHandler(lua_State* L) {
    // When the message field is a string, lua_replace moves it into slot 1 in place of the table;
    // otherwise the error in slot 1 stays.
    if (lua_istable(L, 1) && lua_getfield(L, 1, "message") == LUA_TSTRING) {
        lua_replace(L, 1);
    }
    const char* message = lua_tostring(L, 1);
    // Level 1 starts the traceback at the function that raised the error.
    luaL_traceback(L, L, message ? message : "(the error is not a string)", 1);
    return 1;
}

}  // namespace

Server::Server(lua_State* L) : mL(L) {}

Server::~Server() { stop(); }

// luaL_newmetatable returns 0 when the metatable already exists, so __gc is set only once per
// state. The new userdata is left on top of the stack.
Server* Server::push(lua_State* L) {
    if (luaL_newmetatable(L, kServerMeta)) {
        lua_pushcfunction(L, collectServer);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    void* memory = lua_newuserdatauv(L, sizeof(Server), 0);
    Server* server = new (memory) Server(L);
    luaL_setmetatable(L, kServerMeta);
    return server;
}

bool Server::configure(int definition) {
    mName = fieldText(mL, definition, "name");
    mVersion = fieldText(mL, definition, "version");
    mTitle = fieldText(mL, definition, "title");
    mInstructions = fieldText(mL, definition, "instructions");
    mProtocolVersion = fieldText(mL, definition, "protocolVersion");
    // Version is only demanded once a name exists, so the first missing field is the one reported.
    if (mName.empty()) {
        mLastError = "vuk.mcp.serve needs a name";
    }
    if (!mName.empty() && mVersion.empty()) {
        mLastError = "vuk.mcp.serve needs a version";
    }
    if (!mLastError.empty()) {
        return false;
    }
    lua_getfield(mL, definition, "capabilities");
    std::string text;
    std::string problem;
    // A capabilities table that cannot become JSON is refused here, before serving starts; a
    // non-table value is ignored.
    bool writable = !lua_istable(mL, -1) || toJson(mL, -1, text, problem);
    lua_pop(mL, 1);
    if (!writable) {
        mLastError = "the capabilities table cannot be written as JSON: " + problem;
        return false;
    }
    // The catalogue reads the rest of the definition and reports through mLastError.
    return mCatalogue.collect(mL, definition, mLastError);
}

bool Server::start() {
    // exchange makes claiming stdio atomic, so a second server fails before touching anything.
    if (sServing.exchange(true)) {
        mLastError = "vuk.mcp.serve is already serving on stdio";
        return false;
    }
    mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mStopWrites = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // mRunning is set before any later failure so stop() does the full teardown, including
    // clearing sServing; otherwise stdio would stay claimed.
    mRunning = true;
    if (mWake < 0 || mStopWrites < 0) {
        mLastError = "cannot start the reader thread";
        stop();
        return false;
    }
    if (!mStdio.take(mLastError) || !takeSignals()) {
        stop();
        return false;
    }
    // The output gets mStopWrites so that stop can interrupt a write blocked on the client.
    mOutput.attach(mStdio.output(), mStopWrites);
    vuk::log::write(vuk::log::Level::Info, mName + " " + mVersion + " is serving MCP on stdio");
    try {
        // The thread starts last, once stdio, signals and output are ready; std::thread reports
        // failure by throwing.
        mReader = std::thread(&Server::readerLoop, this);
    } catch (const std::exception&) {
        mLastError = "cannot start the reader thread";
        stop();
        return false;
    }
    return true;
}

// A closed stdout shows as EPIPE, not as a signal; SIGTERM ends the input.
bool Server::takeSignals() {
    // Ignoring SIGPIPE makes a write to a closed stdout fail with EPIPE instead of killing the
    // process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction term {};
    term.sa_handler = onTerm;
    sigemptyset(&term.sa_mask);
    // Both atomics are set before the handler is installed, so an early SIGTERM already finds the
    // descriptor.
    sTerminated = false;
    sTermWake = mWake;
    mSignalsTaken = sigaction(SIGPIPE, &ignore, &mOldPipe) == 0 && sigaction(SIGTERM, &term, &mOldTerm) == 0;
    if (!mSignalsTaken) {
        mLastError = "cannot take over SIGPIPE and SIGTERM";
    }
    return mSignalsTaken;
}

void Server::restoreSignals() {
    if (!mSignalsTaken) {
        return;
    }
    // The descriptor is cleared before the old handler returns, and stop closes mWake only after
    // this, so onTerm never writes to a closed descriptor.
    sTermWake = -1;
    sigaction(SIGPIPE, &mOldPipe, nullptr);
    sigaction(SIGTERM, &mOldTerm, nullptr);
    mSignalsTaken = false;
}

void Server::run(int definition, int self) {
    // pop yields null once the input has ended and the queue is empty.
    while (std::shared_ptr<Message> message = mInbox.pop()) {
        mCurrent = message;
        // dispatchEntry gets the definition and self as its two arguments, so inside the call they
        // sit at kDefinition and kSelf whatever the caller's stack holds.
        lua_pushcfunction(mL, dispatchEntry);
        lua_pushvalue(mL, definition);
        lua_pushvalue(mL, self);
        // No message handler is given, so an error here is the bare error value, which escaped
        // logs and answers.
        if (lua_pcall(mL, 2, 0, 0) != LUA_OK) {
            escaped();
        }
        if (message->id().isRequest()) {
            mInbox.done(message->id().key());
        }
        mCurrent.reset();
        // The Lua values of a large message go before the next one is built.
        if (message->size() >= kCollectAfter) {
            lua_gc(mL, LUA_GCCOLLECT);
        }
        mInbox.handled();
        // Once stdout is broken no reply can reach the client, so dispatching stops.
        if (mOutput.broken()) {
            break;
        }
    }
}

void Server::stop() {
    // The inbox stops first, then both eventfds wake the reader and any blocked write so the join
    // can finish.
    mInbox.stop();
    if (mReader.joinable()) {
        wake(mWake);
        wake(mStopWrites);
        mReader.join();
    }
    // Signals and descriptors are given back only after the join, because the reader thread uses
    // mWake.
    restoreSignals();
    closeFd(mWake);
    closeFd(mStopWrites);
    // Everything below runs once, and only if start got past the stdio claim.
    if (!mRunning) {
        return;
    }
    mRunning = false;
    bool broken = mOutput.broken();
    mOutput.attach(-1, -1);
    mStdio.restore();
    sServing = false;
    if (mName.empty()) {
        return;
    }
    // The reason is picked in order: broken stdout, then SIGTERM, then the end of stdin. With no
    // name, nothing is logged.
    vuk::log::write(vuk::log::Level::Info, mName + " stopped: " +
                                               (broken         ? "the client closed its end of stdout"
                                                : terminated() ? "SIGTERM"
                                                               : "stdin ended"));
}

bool Server::terminated() const { return sTerminated; }

bool Server::currentCancelled() const {
    const RequestId& id = mCurrent->id();
    // Only requests have keys that can be cancelled; a notification never counts as cancelled.
    return id.isRequest() && mInbox.isCancelled(id.key());
}

const json::Value* Server::clientParams() const {
    // mInitialize keeps the initialize message alive, so these params stay valid after its
    // dispatch.
    return mInitialize ? mInitialize->member("params") : nullptr;
}

void Server::reply(const std::string& result) {
    // JSON-RPC sends no response to a notification, so both reply paths do nothing for one.
    if (mCurrent->id().isRequest()) {
        mOutput.sendResult(mCurrent->id().json(), result.data(), result.size());
    }
}

void Server::replyError(int code, const std::string& message) {
    if (mCurrent->id().isRequest()) {
        mOutput.sendError(mCurrent->id().json(), code, message);
    }
}

void Server::replyFailure(const std::string& message) {
    vuk::log::write(vuk::log::Level::Error, message);
    replyError(-32603, message);
}

void Server::pushContext() {
    HandlerContext::push(mL, kSelf, mCurrent->id(), mProgressToken, clientParams());
}

bool Server::callHandler(std::string& message) {
    // The function sits below its two arguments. With top at 5, it is at 3; the message handler is
    // inserted at 3, pcall leaves results at 4 and 5, and removing slot 3 shifts them to 3 and 4.
    int function = lua_gettop(mL) - 2;
    lua_pushcfunction(mL, messageHandler);
    lua_insert(mL, function);
    int status = lua_pcall(mL, 2, 2, function);
    lua_remove(mL, function);
    if (status == LUA_OK) {
        return true;
    }
    // On failure pcall leaves one value, the traceback text from messageHandler, and it is popped
    // here.
    size_t length = 0;
    const char* text = lua_tolstring(mL, -1, &length);
    std::string whole = text ? std::string(text, length) : "the handler failed";
    lua_pop(mL, 1);
    vuk::log::write(vuk::log::Level::Error, whole);
    // The log keeps the whole traceback, while the client gets only the first line without
    // folders.
    message = withoutFolders(firstLine(whole));
    return false;
}

int Server::dispatchEntry(lua_State* L) {
    Server* server = static_cast<Server*>(lua_touserdata(L, kSelf));
    return vuk::guard(L, [server] {
        server->dispatch();
        return 0;
    });
}

void Server::dispatch() {
    mCurrent->parse();
    const Message& message = *mCurrent;
    const char* method = message.method();
    // A request cancelled while queued is dropped without any reply.
    if (currentCancelled()) {
        vuk::log::write(vuk::log::Level::Debug, std::string("skipping the canceled request ") + method);
        return;
    }
    const json::Value* params = message.member("params");
    const json::Value* token = memberOf(memberOf(params, "_meta"), "progressToken");
    // Only a string or numeric token is kept, as compact JSON. It is reset for every message so a
    // token never carries over to the next one.
    bool tokenFits = token && (token->IsString() || token->IsNumber());
    mProgressToken = tokenFits ? compact(*token) : std::string();
    // Built-in methods come before the definition's methods table, so a handler of the same name
    // is never called.
    if (std::strcmp(method, "initialize") == 0) {
        mInitialize = mCurrent;
        replyInitialize(params);
    } else if (std::strcmp(method, "tools/list") == 0) {
        mCatalogue.list(*this, Catalogue::Kind::Tools);
    } else if (std::strcmp(method, "tools/call") == 0) {
        mCatalogue.callTool(*this, params);
    } else if (std::strcmp(method, "resources/list") == 0) {
        mCatalogue.list(*this, Catalogue::Kind::Resources);
    } else if (std::strcmp(method, "resources/templates/list") == 0) {
        reply("{\"resourceTemplates\":[]}");
    } else if (std::strcmp(method, "resources/read") == 0) {
        mCatalogue.readResource(*this, params);
    } else if (std::strcmp(method, "prompts/list") == 0) {
        mCatalogue.list(*this, Catalogue::Kind::Prompts);
    } else if (std::strcmp(method, "prompts/get") == 0) {
        mCatalogue.getPrompt(*this, params);
    } else if (std::strcmp(method, "logging/setLevel") == 0) {
        setLogLevel(params);
    } else {
        dispatchMethod(method);
    }
}

void Server::dispatchMethod(const char* method) {
    bool request = mCurrent->id().isRequest();
    lua_getfield(mL, kDefinition, "methods");
    // When methods is not a table, that value stays on top and fails the function check below.
    if (lua_istable(mL, -1)) {
        lua_getfield(mL, -1, method);
    }
    if (!lua_isfunction(mL, -1)) {
        lua_settop(mL, kSelf);
        // An unknown request gets -32601. An unknown notification is only logged at debug, and
        // names under "notifications/" are passed over silently.
        if (request) {
            replyError(-32601, std::string("this server does not implement ") + method);
        } else if (std::strncmp(method, "notifications/", 14) != 0) {
            vuk::log::write(vuk::log::Level::Debug, std::string("ignoring the notification ") + method);
        }
        return;
    }
    const json::Value* params = mCurrent->member("params");
    if (params) {
        vuk::json::push(mL, *params);
    } else {
        lua_pushnil(mL);
    }
    // The handler receives params (or nil) and a context, the two arguments callHandler expects.
    pushContext();
    std::string message;
    bool called = callHandler(message);
    if (request) {
        answerHandler(called, message);
    }
    // Restoring the top to kSelf drops the handler's results or the pushed lookups, leaving the
    // stack as dispatch found it.
    lua_settop(mL, kSelf);
}

// The results of a methods handler are on the stack when it was called.
void Server::answerHandler(bool called, const std::string& message) {
    // A handler that raised has its first error line sent as -32603.
    if (!called) {
        return replyError(-32603, message);
    }
    std::string text;
    std::string problem;
    switch (outcomeOf(mL)) {
        case Outcome::Failed:
            // A failure outcome is taken from the top result and sent as the error text.
            if (!toText(mL, -1, text, problem)) {
                return replyFailure(problem);
            }
            return replyError(-32603, text);
        case Outcome::Nothing:
            return reply("{}");
        case Outcome::Raw:
        case Outcome::Value:
            // The first of the two results is written as the JSON result.
            if (!toJson(mL, -2, text, problem)) {
                return replyFailure("the result cannot be written as JSON: " + problem);
            }
            return reply(text);
    }
}

void Server::replyInitialize(const json::Value* params) {
    lua_getfield(mL, kDefinition, "capabilities");
    std::string capabilities;
    std::string problem;
    // A capabilities table in the definition replaces the computed offers entirely.
    bool given = lua_istable(mL, -1);
    bool writable = !given || toJson(mL, -1, capabilities, problem);
    lua_pop(mL, 1);
    if (!writable) {
        return replyFailure("the capabilities table cannot be written as JSON: " + problem);
    }
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("protocolVersion");
    // A configured protocolVersion always wins over negotiation.
    writer.String(mProtocolVersion.empty() ? negotiatedVersion(params) : mProtocolVersion.c_str());
    writeCapabilities(writer, given ? &capabilities : nullptr);
    writer.Key("serverInfo");
    writer.StartObject();
    writer.Key("name");
    writer.String(mName.c_str(), static_cast<rapidjson::SizeType>(mName.size()));
    writer.Key("version");
    writer.String(mVersion.c_str(), static_cast<rapidjson::SizeType>(mVersion.size()));
    if (!mTitle.empty()) {
        writer.Key("title");
        writer.String(mTitle.c_str(), static_cast<rapidjson::SizeType>(mTitle.size()));
    }
    writer.EndObject();
    if (!mInstructions.empty()) {
        writer.Key("instructions");
        writer.String(mInstructions.c_str(), static_cast<rapidjson::SizeType>(mInstructions.size()));
    }
    writer.EndObject();
    reply(textOf(buffer));
}

// Offers only the kinds the catalogue has, and always logging, which setLogLevel serves. A
// tools-only catalogue gives {"tools":{"listChanged":false},"logging":{}}.
void Server::writeCapabilities(JsonWriter& writer, const std::string* given) {
    struct Offer {
        Catalogue::Kind kind;
        const char* name;
        const char* json;
    };
    static const Offer kOffers[] = {
        {Catalogue::Kind::Tools, "tools", "{\"listChanged\":false}"},
        {Catalogue::Kind::Resources, "resources", "{\"listChanged\":false,\"subscribe\":false}"},
        {Catalogue::Kind::Prompts, "prompts", "{\"listChanged\":false}"},
    };
    writer.Key("capabilities");
    if (given) {
        writer.RawValue(given->data(), given->size(), rapidjson::kObjectType);
        return;
    }
    writer.StartObject();
    for (const Offer& offer : kOffers) {
        if (!mCatalogue.has(offer.kind)) {
            continue;
        }
        writer.Key(offer.name);
        writer.RawValue(offer.json, std::strlen(offer.json), rapidjson::kObjectType);
    }
    writer.Key("logging");
    writer.StartObject();
    writer.EndObject();
    writer.EndObject();
}

void Server::setLogLevel(const json::Value* params) {
    const json::Value* level = memberOf(params, "level");
    // A missing or non-string level counts as "info".
    std::string name = level && level->IsString() ? stringOf(*level) : "info";
    vuk::log::Level parsed;
    // parseLevel reads a C string, so the NUL check keeps "debug\0x" from being taken as "debug".
    // A name that is not a level gets -32602.
    if (name.find('\0') != std::string::npos || !vuk::log::parseLevel(name.c_str(), parsed)) {
        return replyError(-32602, "'" + name + "' is not a logging level");
    }
    mClientLevel = parsed;
    reply("{}");
}

void Server::escaped() {
    size_t length = 0;
    const char* text = lua_tolstring(mL, -1, &length);
    // This is an error that escaped dispatch itself rather than a handler, so it carries no
    // traceback.
    std::string message = text ? std::string(text, length) : "an error that is not a string";
    lua_pop(mL, 1);
    vuk::log::write(vuk::log::Level::Error, std::string(mCurrent->method()) + " failed: " + message);
    replyError(-32603, message);
}

void Server::readerLoop() {
    nameThisThread("Server Reader");
    readLines();
    // finish tells the inbox that no more input will come, and only then are the remaining
    // handlers timed.
    mInbox.finish();
    watchHandlers();
}

void Server::watchHandlers() {
    for (;;) {
        switch (mInbox.watch(kGrace)) {
            case Inbox::Progress::Settled:
                return;
            case Inbox::Progress::Moving:
                continue;
            // Only a stalled handler falls through to the exit below; the message's 2 s matches
            // kGrace.
            case Inbox::Progress::Stuck:
                break;
        }
        vuk::log::write(vuk::log::Level::Error, "a handler did not return within 2 s after " +
                                                    std::string(terminated() ? "SIGTERM" : "stdin ended") +
                                                    ": ending the process");
        // _Exit ends the process without running destructors or atexit handlers, which a stuck Lua
        // thread could never reach.
        std::_Exit(1);
    }
}

void Server::readLines() {
    LineReader reader(mStdio.input(), mWake, kMaxLineLength);
    std::string line;
    // Reading also stops once stdout is broken, since nothing could be answered.
    while (!mOutput.broken()) {
        try {
            switch (reader.next(line)) {
                case LineReader::Event::End:
                    return;
                case LineReader::Event::TooLong:
                    // No id could be read from an overlong or cut-off line, so the error goes with
                    // id null.
                    mOutput.sendError(
                        "null", -32600,
                        "the message is longer than " + std::to_string(kMaxLineLength) + " bytes");
                    break;
                case LineReader::Event::Unterminated:
                    mOutput.sendError("null", -32600, "the input ended inside a message");
                    break;
                case LineReader::Event::Line:
                    handleLine(line);
                    break;
            }
        } catch (const std::bad_alloc&) {
            vuk::log::write(vuk::log::Level::Error, "not enough memory for a message");
            mOutput.sendError("null", -32603, "not enough memory for the message");
        }
    }
}

void Server::handleLine(std::string& line) {
    auto message = std::make_shared<Message>(std::move(line));
    // A moved-from string has an unspecified value, so clearing it gives the reader a known empty
    // buffer.
    line.clear();
    switch (message->scan()) {
        case Message::Status::NotJson:
            mOutput.sendError("null", -32700, "the message is not valid JSON");
            return;
        case Message::Status::OutOfRange:
            // When the id could still be scanned, as here and for TooDeep, the error echoes it.
            mOutput.sendError(message->id().json(), -32700,
                              "a number in the message is beyond the range of a double");
            return;
        case Message::Status::Batch:
            mOutput.sendError("null", -32600, "this server does not accept batched requests");
            return;
        case Message::Status::NotObject:
            mOutput.sendError("null", -32600, "a JSON-RPC message must be an object");
            return;
        case Message::Status::TooDeep:
            mOutput.sendError(message->id().json(), -32600, "the message is nested too deeply");
            return;
        case Message::Status::Ok:
            handleMessage(std::move(message));
            return;
    }
}

// Pings, cancellations and the client's replies are dealt with here, so they
// work while a handler runs; everything else waits for the Lua thread. A
// full queue keeps this thread, and so the reading, waiting.
void Server::handleMessage(std::shared_ptr<Message> message) {
    const RequestId& id = message->id();
    // A message without a method can only be a reply, so it goes to handleReply.
    if (!message->hasMethod()) {
        return handleReply(std::move(message));
    }
    const char* method = message->method();
    if (!method) {
        return (void)mOutput.sendError(id.json(), -32600, "the method must be a string");
    }
    // A request id must be a string or number; null and other kinds are refused with id null.
    if (id.kind() == RequestId::Kind::Null || id.kind() == RequestId::Kind::Invalid) {
        mOutput.sendError("null", -32600, "the id must be a string or a number");
        return;
    }
    if (!message->isVersion2()) {
        if (id.isRequest()) {
            return (void)mOutput.sendError(id.json(), -32600, "jsonrpc must be \"2.0\"");
        }
        vuk::log::write(vuk::log::Level::Warn,
                        std::string("dropping the notification ") + method + ": jsonrpc is not \"2.0\"");
        return;
    }
    // Pings are answered on this thread, so they get a reply while a handler is running.
    if (std::strcmp(method, "ping") == 0) {
        if (id.isRequest()) {
            mOutput.sendResult(id.json(), "{}", 2);
        }
        return;
    }
    if (std::strcmp(method, "notifications/cancelled") == 0) {
        message->parse();
        const json::Value* cancelled = memberOf(message->member("params"), "requestId");
        // A cancellation without requestId is ignored.
        if (cancelled) {
            mInbox.cancel(RequestId::keyOf(*cancelled));
        }
        return;
    }
    mInbox.push(std::move(message));
}

// A message without a method: a reply to one of our requests, kept only
// while someone waits for it; anything else is no valid message.
void Server::handleReply(std::shared_ptr<Message> message) {
    const RequestId& id = message->id();
    // A message with neither a method nor a result or error is invalid; the error echoes its id
    // only when it has a usable one.
    if (!message->hasResultOrError()) {
        mOutput.sendError(id.isRequest() ? id.json() : "null", -32600,
                          "a message needs a method, a result or an error");
        return;
    }
    // Replies that nothing waits for are dropped silently.
    if (!id.isRequest() || !mInbox.isAwaited(id.key())) {
        return;
    }
    message->parse();
    // The key is copied first so nothing reads through id, a reference into the message, once
    // ownership passes to the inbox.
    std::string key = id.key();
    mInbox.deliver(key, std::move(message));
}

}  // namespace vuk::mcp
