/*
 * Answers prompts/get for one catalogue entry whose Lua table sits on top of the stack. get first
 * rejects a request that lacks a required argument. It then either fills the entry's template from
 * the arguments or calls its handler through HandlerAnswer. It wraps the outcome with promptResult
 * unless the handler marked its answer raw.
 */
#include "Prompt.h"

#include "HandlerAnswer.h"
#include "ResultText.h"
#include "Server.h"
#include "ValueText.h"

namespace vuk::mcp {
namespace {

// Puts each "{{name}}" that names an argument in its place: a string as its
// text, any other value as compact JSON. Other placeholders stay as written.
std::string render(const std::string& pattern, const json::Value* arguments) {
    std::string out;
    size_t position = 0;
    for (;;) {
        size_t open = pattern.find("{{", position);
        // A "{{" with no later "}}" ends the scan, and everything from position onward is copied
        // unchanged.
        size_t close = open == std::string::npos ? open : pattern.find("}}", open + 2);
        if (close == std::string::npos) {
            break;
        }
        out.append(pattern, position, open - position);
        const json::Value* value = memberOf(arguments, pattern.substr(open + 2, close - open - 2));
        if (!value) {
            // For arguments {"n":3}, "Count {{n}} {{x}}" becomes "Count 3 {{x}}".
            out.append(pattern, open, close + 2 - open);
        } else {
            out += value->IsString() ? stringOf(*value) : compact(*value);
        }
        position = close + 2;
    }
    out.append(pattern, position, std::string::npos);
    return out;
}

}  // namespace

// mName is a reference, so the caller's string must outlive the Prompt.
Prompt::Prompt(Server& server, const std::string& name) : mServer(server), mName(name), mL(server.state()) {}

void Prompt::get(const json::Value* params) {
    int item = lua_gettop(mL);
    const json::Value* arguments = objectMember(params, "arguments");
    std::string missing;
    if (lacksArgument(item, arguments, missing)) {
        // The stack is cut back to Server::kSelf before replying, which drops the prompt table.
        lua_settop(mL, Server::kSelf);
        return mServer.replyError(-32602, "'" + mName + "' needs the argument '" + missing + "'");
    }
    std::string description = fieldText(mL, item, "description");
    // lua_getfield leaves the handler pushed; when it is not nil, it stays there, with the
    // arguments table pushed after it, for answer.call.
    if (lua_getfield(mL, item, "handler") == LUA_TNIL) {
        std::string pattern = fieldText(mL, item, "template");
        lua_settop(mL, Server::kSelf);
        return mServer.reply(promptResult(description, userMessage(render(pattern, arguments))));
    }
    pushArguments(mL, arguments);
    HandlerAnswer answer;
    // A false result ends get here without a reply of its own.
    if (!answer.call(mServer, "the messages of '" + mName + "'")) {
        return;
    }
    if (answer.raw) {
        return mServer.reply(answer.text);
    }
    // A table answer's text is used as the message list as it is; a plain text answer is wrapped
    // as one user message.
    mServer.reply(promptResult(description, answer.table ? answer.text : userMessage(answer.text)));
}

// Finds the first required argument that the request lacks.
bool Prompt::lacksArgument(int item, const json::Value* arguments, std::string& name) const {
    bool lacking = false;
    if (lua_getfield(mL, item, "arguments") == LUA_TTABLE) {
        // Only entries 1 through rawlen are checked, and entries that are not tables are skipped.
        lua_Integer count = static_cast<lua_Integer>(lua_rawlen(mL, -1));
        for (lua_Integer i = 1; !lacking && i <= count; ++i) {
            if (lua_rawgeti(mL, -1, i) == LUA_TTABLE) {
                int argument = lua_gettop(mL);
                lua_getfield(mL, argument, "required");
                bool required = lua_toboolean(mL, -1);
                lua_pop(mL, 1);
                name = fieldText(mL, argument, "name");
                // A required argument counts as lacking when it has no name, when the request has
                // no arguments object, or when the object lacks that member; name then holds the
                // name for the error.
                lacking = required && (name.empty() || !memberOf(arguments, name));
            }
            lua_pop(mL, 1);
        }
    }
    lua_pop(mL, 1);
    return lacking;
}

}  // namespace vuk::mcp
