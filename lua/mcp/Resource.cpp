/*
 * Answers a resources/read request for one catalogue entry whose Lua table sits on top of the
 * stack. read takes the entry's mimeType and path, then either calls its handler with the URI or,
 * with no handler, reads the file at path. Both routes end in contentResult, which chooses a text
 * or blob entry before the server replies.
 */
#include "Resource.h"

#include "FileContent.h"
#include "HandlerAnswer.h"
#include "ResultText.h"
#include "Server.h"
#include "ValueText.h"
#include "vuk/lua/json/Utf8.h"

namespace vuk::mcp {

Resource::Resource(Server& server, const std::string& uri) : mServer(server), mUri(uri) {}

void Resource::read() {
    lua_State* L = mServer.state();
    int item = lua_gettop(L);
    std::string mimeType = fieldText(L, item, "mimeType");
    std::string path = fieldText(L, item, "path");
    // lua_getfield pushes even a nil handler, so settop back to kSelf drops both it and the table
    // before the file route.
    if (lua_getfield(L, item, "handler") == LUA_TNIL) {
        lua_settop(L, Server::kSelf);
        return readFile(mimeType, path);
    }
    lua_pushlstring(L, mUri.data(), mUri.size());
    HandlerAnswer answer;
    if (!answer.call(mServer, "the content of '" + mUri + "'")) {
        return;
    }
    // A raw answer is sent as the handler gave it; any other answer is wrapped as a resource's
    // contents.
    mServer.reply(answer.raw ? answer.text : contentResult(mimeType, false, answer.text));
}

// Content that is not UTF-8 cannot be JSON text: it goes as a blob.
std::string Resource::contentResult(const std::string& mimeType, bool binary,
                                    const std::string& content) const {
    // Either a binary flag or text that fails the UTF-8 check sends base64 of the bytes under
    // "blob".
    if (binary || !vuk::json::isCleanUtf8(content.data(), content.size(), true)) {
        return resourceResult(mUri, mimeType, "blob", base64(content));
    }
    return resourceResult(mUri, mimeType, "text", content);
}

void Resource::readFile(const std::string& mimeType, const std::string& path) const {
    if (path.empty()) {
        return mServer.replyError(-32603, "'" + mUri + "' has neither a path nor a handler");
    }
    std::string content;
    if (!readWholeFile(path, content)) {
        return mServer.replyError(-32603, "cannot read " + path);
    }
    // sentAsBlob's verdict on the mime type is passed as the binary flag, so a file can go as a
    // blob even when it is valid UTF-8.
    mServer.reply(contentResult(mimeType, sentAsBlob(mimeType), content));
}

}  // namespace vuk::mcp
