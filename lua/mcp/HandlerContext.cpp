/*
 * Builds the context table handed to Lua handlers and implements its functions as C closures.
 * Every closure carries the server userdata, the request key (nil when the id is not a request)
 * and the progress token text as upvalues; the log closures add an index into kLogFunctions. Each
 * function first checks that the server is still running. It then builds JSON with the writer and
 * sends notifications or requests through server.output(), asking the Inbox about liveness,
 * cancellation and replies. Lua argument checks run before the work that is wrapped in vuk::guard.
 */
#include "HandlerContext.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "JsonText.h"
#include "Server.h"
#include "ValueText.h"
#include "vuk/lua/core/Helpers.h"
#include "vuk/lua/core/LuaBox.h"
#include "vuk/lua/json/Json.h"

namespace vuk::mcp {
namespace {

// Upvalues shared by every function of a context.
constexpr int kServerSlot = 1;
constexpr int kRequestSlot = 2;
constexpr int kTokenSlot = 3;
// Only the log closures carry this fourth upvalue.
constexpr int kLevelSlot = 4;

// In milliseconds; used when request gets no timeout argument.
constexpr double kDefaultTimeout = 30000;
// Longer waits are cut to this (about 24.8 days).
constexpr double kMaxTimeout = 2147483647;

// Pairs the field name under ctx.log, which is also the level string sent to the client, with the
// local log level.
struct LogFunction {
    const char* name;
    vuk::log::Level level;
};

// Order matters: a log closure finds its entry by the index pushed in HandlerContext::push.
constexpr LogFunction kLogFunctions[] = {
    {"debug", vuk::log::Level::Debug},
    {"info", vuk::log::Level::Info},
    {"warning", vuk::log::Level::Warn},
    {"error", vuk::log::Level::Error},
};

// Every context function starts here, so a context kept after the server stopped raises a Lua
// error instead of using it.
Server& serverOf(lua_State* L) {
    Server* server = static_cast<Server*>(lua_touserdata(L, lua_upvalueindex(kServerSlot)));
    if (!server->running()) {
        luaL_error(L, "the MCP server is not running");
    }
    return *server;
}

// Empty when the upvalue is nil, as with a non-request key or a missing progress token.
std::string upvalueText(lua_State* L, int slot) {
    size_t length = 0;
    const char* text = lua_tolstring(L, lua_upvalueindex(slot), &length);
    return text ? std::string(text, length) : std::string();
}

// Rejects infinity and NaN, which JSON has no number for.
double checkFinite(lua_State* L, int arg) {
    double value = luaL_checknumber(L, arg);
    if (!std::isfinite(value)) {
        luaL_argerror(L, arg, "finite number expected");
    }
    return value;
}

// Joins the arguments as tostring shows them, with tabs between.
void pushJoined(lua_State* L) {
    // luaL_tolstring follows __tostring as tostring does; for example, ('a', 1, nil) becomes
    // "a\t1\tnil".
    int count = lua_gettop(L);
    luaL_Buffer joined;
    luaL_buffinit(L, &joined);
    for (int i = 1; i <= count; ++i) {
        if (i > 1) {
            luaL_addchar(&joined, '\t');
        }
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&joined);
    }
    luaL_pushresult(&joined);
}

// Writes to the local log first, then forwards the message as notifications/message only when its
// level reaches the client's threshold.
int log(lua_State* L) {
    Server& server = serverOf(L);
    // The index was pushed from the loop over kLogFunctions in push, so it is within the table.
    const LogFunction& function = kLogFunctions[lua_tointeger(L, lua_upvalueindex(kLevelSlot))];
    pushJoined(L);
    size_t length = 0;
    // The joined string stays on the Lua stack, so message remains valid inside the guard.
    const char* message = lua_tolstring(L, -1, &length);
    return vuk::guard(L, [&] {
        vuk::log::write(function.level, message, length);
        if (function.level < server.clientLevel()) {
            return 0;
        }
        json::StringBuffer buffer;
        JsonWriter writer(buffer);
        writer.StartObject();
        writer.Key("level");
        writer.String(function.name);
        writer.Key("logger");
        // Lengths are passed explicitly, so embedded NULs in the name or message are kept.
        writer.String(server.name().c_str(), static_cast<rapidjson::SizeType>(server.name().size()));
        writer.Key("data");
        writer.String(message, static_cast<rapidjson::SizeType>(length));
        writer.EndObject();
        std::string params = textOf(buffer);
        server.output().sendNotification("notifications/message", &params);
        return 0;
    });
}

// Arguments are checked before the token test, so bad arguments raise an error even when the
// request has no progress token.
int progress(lua_State* L) {
    Server& server = serverOf(L);
    double done = checkFinite(L, 1);
    bool hasTotal = !lua_isnoneornil(L, 2);
    double total = hasTotal ? checkFinite(L, 2) : 0;
    size_t length = 0;
    const char* message = lua_isnoneornil(L, 3) ? nullptr : luaL_checklstring(L, 3, &length);
    // Without a token the client asked for no progress reports, so the call does nothing.
    if (lua_isnil(L, lua_upvalueindex(kTokenSlot))) {
        return 0;
    }
    return vuk::guard(L, [&] {
        // A context kept past its request reports nothing.
        if (!server.inbox().isLive(upvalueText(L, kRequestSlot))) {
            return 0;
        }
        std::string token = upvalueText(L, kTokenSlot);
        json::StringBuffer buffer;
        JsonWriter writer(buffer);
        writer.StartObject();
        writer.Key("progressToken");
        // The token is stored as JSON text exactly as the client sent it, so it is copied raw
        // rather than quoted again.
        writer.RawValue(token.data(), token.size(), rapidjson::kStringType);
        writer.Key("progress");
        writer.Double(done);
        if (hasTotal) {
            writer.Key("total");
            writer.Double(total);
        }
        if (message) {
            writer.Key("message");
            writer.String(message, static_cast<rapidjson::SizeType>(length));
        }
        writer.EndObject();
        std::string params = textOf(buffer);
        server.output().sendNotification("notifications/progress", &params);
        return 0;
    });
}

// The params argument as JSON text into params, unless it is absent; false
// with the conversion message in failure.
bool paramsText(lua_State* L, int arg, std::string& params, bool& present, json::Error& failure) {
    present = !lua_isnoneornil(L, arg);
    std::string problem;
    // An absent argument succeeds with params left empty; callers then send no params member.
    if (!present || toJson(L, arg, params, problem)) {
        return true;
    }
    failure.set("%s", problem.c_str());
    return false;
}

// The usual Lua pair of nil and a message for a refused call.
int refuse(lua_State* L, const json::Error& failure) {
    lua_pushnil(L);
    lua_pushstring(L, failure.text());
    return 2;
}

// Returns whether output accepted the notification. If params cannot become JSON, it returns nil
// and the message, and logs the message as an error as well.
int notify(lua_State* L) {
    Server& server = serverOf(L);
    size_t length = 0;
    const char* method = luaL_checklstring(L, 1, &length);
    json::Error failure;
    bool sent = false;
    // The guard's own result is dropped; failure and sent carry what happened out of the lambda.
    vuk::guard(L, [&] {
        std::string name(method, length);
        std::string params;
        bool present = false;
        if (!paramsText(L, 2, params, present, failure)) {
            vuk::log::write(vuk::log::Level::Error, "cannot send " + name + ": " + failure.text());
            return 0;
        }
        sent = server.output().sendNotification(name, present ? &params : nullptr);
        return 0;
    });
    if (!failure.empty()) {
        return refuse(L, failure);
    }
    lua_pushboolean(L, sent);
    return 1;
}

// For example, 1500.9 becomes 1500 and 1e12 becomes kMaxTimeout, which keeps the later int64 cast
// and the deadline arithmetic in range.
double timeoutOf(lua_State* L, int arg) {
    if (lua_isnoneornil(L, arg)) {
        return kDefaultTimeout;
    }
    // 0 is no waiting at all; NaN and negative times are mistakes.
    double timeout = luaL_checknumber(L, arg);
    luaL_argcheck(L, timeout >= 0, arg, "a number of milliseconds (0 or more) expected");
    return std::trunc(std::fmin(timeout, kMaxTimeout));
}

// reason is spliced into the JSON unescaped, so callers pass fixed text without quotes or
// backslashes.
void sendCancellation(Server& server, const RequestId& id, const char* reason) {
    std::string params = "{\"requestId\":" + id.json() + ",\"reason\":\"" + reason + "\"}";
    server.output().sendNotification("notifications/cancelled", &params);
}

// Pushes what request returns for the way its wait ended.
int answer(lua_State* L, Inbox::Wait outcome, const Message* reply, const char* method) {
    // nil is pushed first. The results are nil and the error for an error reply, a lone nil for a
    // reply with neither member, the result alone on success, and nil and a message for a wait
    // that ended without a reply.
    lua_pushnil(L);
    switch (outcome) {
        case Inbox::Wait::Reply: {
            const json::Value* error = reply->member("error");
            const json::Value* result = reply->member("result");
            if (error || !result) {
                if (error) {
                    vuk::json::push(L, *error);
                }
                return error ? 2 : 1;
            }
            lua_pop(L, 1);
            vuk::json::push(L, *result);
            return 1;
        }
        case Inbox::Wait::Cancelled:
            lua_pushfstring(L, "%s: the request was cancelled", method);
            return 2;
        case Inbox::Wait::TimedOut:
            lua_pushfstring(L, "%s: the client did not answer in time", method);
            return 2;
        case Inbox::Wait::Ended:
            lua_pushfstring(L, "the client went away before answering %s", method);
            return 2;
    }
    // Reached only for a value outside the enum; it returns the pushed nil.
    return 1;
}

// Sends the request and waits; the reply goes into the box at slot 4, where
// the collector frees it should pushing it to Lua raise an error.
int request(lua_State* L) {
    // Stack layout: method, params, timeout, then the reply box at 4, which the release below
    // refers to.
    Server& server = serverOf(L);
    size_t length = 0;
    const char* method = luaL_checklstring(L, 1, &length);
    double timeout = timeoutOf(L, 3);
    // Fixes the stack at three slots so the box pushed next lands at index 4.
    lua_settop(L, 3);
    std::shared_ptr<const Message>& reply = vuk::LuaBox::push<std::shared_ptr<const Message>>(L);
    json::Error failure;
    Inbox::Wait outcome = Inbox::Wait::Ended;
    vuk::guard(L, [&] {
        std::string params;
        bool present = false;
        if (!paramsText(L, 2, params, present, failure)) {
            return 0;
        }
        // Each request gets a fresh id from the server's counter, for example "vuk-7".
        RequestId id = RequestId::fromString("vuk-" + std::to_string(server.nextRequestNumber()));
        // The deadline is fixed before sending, so the time the send takes counts against the
        // timeout.
        auto deadline = Inbox::Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout));
        // The key is awaited before sending, so a reply that the reader thread receives at once is
        // kept by deliver instead of dropped.
        server.inbox().await(id.key());
        bool sent =
            server.output().sendRequest(id.json(), std::string(method, length), present ? &params : nullptr);
        // Without the request sent, the wait ends at once and only forgets the id.
        outcome = server.inbox().waitReply(id.key(), upvalueText(L, kRequestSlot),
                                           sent ? deadline : Inbox::Clock::now(), reply);
        // An unsent request counts as the client being gone, whatever the immediate wait reports,
        // and no cancellation is sent for it.
        if (!sent) {
            outcome = Inbox::Wait::Ended;
        }
        // Tells the client to stop working on a request that nobody waits for any more.
        if (outcome == Inbox::Wait::TimedOut) {
            sendCancellation(server, id, "the client did not answer in time");
        }
        if (outcome == Inbox::Wait::Cancelled) {
            sendCancellation(server, id, "the request was cancelled");
        }
        return 0;
    });
    if (!failure.empty()) {
        return refuse(L, failure);
    }
    // answer reads the reply while the box still holds it, and only then is the box released.
    int results = answer(L, outcome, reply.get(), method);
    vuk::LuaBox::release(L, 4);
    return results;
}

// The key is the owning request's; a context without one is never reported as cancelled.
int cancelled(lua_State* L) {
    Server& server = serverOf(L);
    bool marked = false;
    vuk::guard(L, [&] {
        std::string key = upvalueText(L, kRequestSlot);
        // Once the input has ended, nobody waits for the answer.
        marked = !key.empty() && (server.inbox().isCancelled(key) || server.inbox().ended());
        return 0;
    });
    lua_pushboolean(L, marked);
    return 1;
}

// True once the client's input has ended: nobody is left to read an answer.
int disconnected(lua_State* L) {
    Server& server = serverOf(L);
    lua_pushboolean(L, server.inbox().ended());
    return 1;
}

// The member of params as a Lua value under key in the table on top, if it
// has the given type.
void setMember(lua_State* L, const json::Value* params, const char* name, const char* key,
               bool (json::Value::*is)() const) {
    // A member of the wrong type is skipped; for example, a numeric protocolVersion leaves the
    // field unset.
    const json::Value* member = memberOf(params, name);
    if (!member || !(member->*is)()) {
        return;
    }
    vuk::json::push(L, *member);
    lua_setfield(L, -2, key);
}

// ctx.client: capabilities (an empty table when none were declared), info
// (clientInfo) and protocolVersion, as the client sent them.
void pushClient(lua_State* L, const json::Value* params) {
    lua_createtable(L, 0, 3);
    // An empty capabilities table is set first and replaced only when the client sent an object.
    lua_newtable(L);
    lua_setfield(L, -2, "capabilities");
    setMember(L, params, "capabilities", "capabilities", &json::Value::IsObject);
    setMember(L, params, "clientInfo", "info", &json::Value::IsObject);
    setMember(L, params, "protocolVersion", "protocolVersion", &json::Value::IsString);
}

}  // namespace

// Leaves one table on the stack. Each of the five plain functions and the four log functions gets
// its own copies of the upvalues, so the context keeps working after the stack slot it was built
// from is gone.
void HandlerContext::push(lua_State* L, int server, const RequestId& id, const std::string& progressToken,
                          const json::Value* client) {
    // At most the context table, the log table, three upvalues and a level index are pushed at
    // once.
    luaL_checkstack(L, 8, "too many nested handler calls");
    // Made absolute because the pushes below would shift a relative index.
    server = lua_absindex(L, server);
    auto pushUpvalues = [&] {
        lua_pushvalue(L, server);
        if (id.isRequest()) {
            lua_pushlstring(L, id.key().data(), id.key().size());
        } else {
            lua_pushnil(L);
        }
        if (progressToken.empty()) {
            lua_pushnil(L);
        } else {
            lua_pushlstring(L, progressToken.data(), progressToken.size());
        }
    };
    // Seven fields: the five functions, log and client.
    lua_createtable(L, 0, 7);
    const luaL_Reg functions[] = {{"progress", progress},
                                  {"cancelled", cancelled},
                                  {"disconnected", disconnected},
                                  {"notify", notify},
                                  {"request", request}};
    for (const luaL_Reg& function : functions) {
        pushUpvalues();
        lua_pushcclosure(L, function.func, 3);
        lua_setfield(L, -2, function.name);
    }
    lua_createtable(L, 0, 4);
    for (size_t i = 0; i < sizeof(kLogFunctions) / sizeof(kLogFunctions[0]); ++i) {
        pushUpvalues();
        // The index into kLogFunctions that log reads back from its fourth upvalue.
        lua_pushinteger(L, static_cast<lua_Integer>(i));
        lua_pushcclosure(L, log, 4);
        lua_setfield(L, -2, kLogFunctions[i].name);
    }
    lua_setfield(L, -2, "log");
    pushClient(L, client);
    lua_setfield(L, -2, "client");
}

}  // namespace vuk::mcp
