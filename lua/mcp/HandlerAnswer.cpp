/*
 * Runs a resource or prompt handler through the server and turns what it returned into text. On a
 * handler error, an unconvertible value or a reported failure, it answers the client itself and
 * returns false. pushArguments builds the handler's arguments table.
 */
#include "HandlerAnswer.h"

#include "Server.h"
#include "ValueText.h"
#include "vuk/lua/json/Json.h"

namespace vuk::mcp {

bool HandlerAnswer::call(Server& server, const std::string& what) {
    lua_State* L = server.state();
    server.pushContext();
    std::string message;
    if (!server.callHandler(message)) {
        lua_settop(L, Server::kSelf);
        server.replyError(-32603, message);
        return false;
    }
    std::string problem;
    Outcome outcome = outcomeOf(L);
    // When the outcome is Failed, the text is taken from the top slot; otherwise it comes from the
    // slot below it.
    bool converted = toText(L, outcome == Outcome::Failed ? -1 : -2, text, problem);
    raw = outcome == Outcome::Raw;
    table = lua_istable(L, -2);
    lua_settop(L, Server::kSelf);
    if (!converted) {
        server.replyFailure(what + " cannot be sent: " + problem);
        return false;
    }
    if (outcome == Outcome::Failed) {
        server.replyError(-32603, text);
    }
    return outcome != Outcome::Failed;
}

void pushArguments(lua_State* L, const json::Value* arguments) {
    if (arguments) {
        return vuk::json::push(L, *arguments);
    }
    lua_newtable(L);
    vuk::json::mark(L, -1, vuk::json::Kind::Object);
}

}  // namespace vuk::mcp
