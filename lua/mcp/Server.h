#pragma once

#include <signal.h>

#include <cstdint>
#include <lua.hpp>
#include <memory>
#include <string>
#include <thread>

#include "Catalogue.h"
#include "Inbox.h"
#include "JsonText.h"
#include "Message.h"
#include "OutputChannel.h"
#include "StdioTakeover.h"
#include "vuk/lua/log/Log.h"

namespace vuk::mcp {

// The module in layers, each using only those below it:
// - transport: LineReader, OutputChannel, StdioTakeover, Inbox;
// - protocol: Message, RequestId, JsonText, ValueText;
// - server: Server, which reads, queues and dispatches;
// - registry: Catalogue (with CatalogueEntry, Tool, Resource, Prompt,
//   HandlerAnswer, ResultText), HandlerContext, FileContent.
//
// One running vuk.mcp.serve: reads the client's lines on its reader thread
// and runs every handler on the Lua thread that called serve, one message at
// a time. The object lives in a Lua userdata, so an error that leaves serve
// early still stops the reader and gives the descriptors back when the
// userdata is collected. When the input ends (or SIGTERM arrives) the queue
// is still answered, but a handler that does not return within a grace
// period ends the process: it must not outlive its client.
class Server {
public:
    // While a message is dispatched the definition table and the server's
    // userdata sit at these stack slots.
    static constexpr int kDefinition = 1;
    static constexpr int kSelf = 2;
    static constexpr const char* kProtocolVersion = "2025-06-18";

    explicit Server(lua_State* L);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Pushes a new server in a userdata that stops it when collected.
    static Server* push(lua_State* L);

    // Reads and checks the definition at the given stack slot.
    bool configure(int definition);
    bool start();
    // Dispatches until the input has ended and the queue is empty.
    void run(int definition, int self);
    void stop();
    const std::string& getLastError() const { return mLastError; }
    // SIGTERM ended the serving.
    bool terminated() const;

    // For the catalogue and the handler context, on the Lua thread.
    lua_State* state() const { return mL; }
    bool running() const { return mRunning; }
    const std::string& name() const { return mName; }
    OutputChannel& output() { return mOutput; }
    Inbox& inbox() { return mInbox; }
    vuk::log::Level clientLevel() const { return mClientLevel; }
    uint64_t nextRequestNumber() { return mNextRequest++; }
    const Message& current() const { return *mCurrent; }
    bool currentCancelled() const;
    // The params of the client's initialize request, or nullptr before it.
    const json::Value* clientParams() const;
    // Answers the message being dispatched (nothing for a notification).
    void reply(const std::string& result);
    void replyError(int code, const std::string& message);
    // A failure of ours that the client sees as -32603 and the log records.
    void replyFailure(const std::string& message);
    // Pushes a context for a handler of the message being dispatched.
    void pushContext();
    // Calls the function below its two arguments on the stack in protected
    // mode, leaving two results; on failure logs the whole error with its
    // traceback and returns its first line in message.
    bool callHandler(std::string& message);

private:
    static int dispatchEntry(lua_State* L);
    void dispatch();
    void dispatchMethod(const char* method);
    void replyInitialize(const json::Value* params);
    void writeCapabilities(JsonWriter& writer, const std::string* given);
    void setLogLevel(const json::Value* params);
    void answerHandler(bool called, const std::string& message);
    void escaped();

    bool takeSignals();
    void restoreSignals();
    void readerLoop();
    void readLines();
    void watchHandlers();
    void handleLine(std::string& line);
    void handleMessage(std::shared_ptr<Message> message);
    void handleReply(std::shared_ptr<Message> message);

    lua_State* mL;
    std::string mName;
    std::string mVersion;
    std::string mTitle;
    std::string mInstructions;
    std::string mProtocolVersion;
    Catalogue mCatalogue;
    StdioTakeover mStdio;
    OutputChannel mOutput;
    Inbox mInbox;
    int mWake = -1;        // stops the reader; SIGTERM writes it too
    int mStopWrites = -1;  // stops a write that waits for the client
    std::thread mReader;
    bool mRunning = false;
    vuk::log::Level mClientLevel = vuk::log::Level::Info;
    uint64_t mNextRequest = 1;
    bool mSignalsTaken = false;
    struct sigaction mOldPipe {};
    struct sigaction mOldTerm {};
    std::shared_ptr<Message> mCurrent;
    std::shared_ptr<const Message> mInitialize;
    std::string mProgressToken;
    std::string mLastError;
};

}  // namespace vuk::mcp
