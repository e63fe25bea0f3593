#pragma once

#include <lua.hpp>
#include <string>

#include "JsonText.h"
#include "RequestId.h"

namespace vuk::mcp {

// The context table a handler receives: log, progress, notify, request,
// cancelled, disconnected, and client (what the client declared in
// initialize). It is bound to the request it was made for (its id and
// progress token), whenever its functions are called.
class HandlerContext {
public:
    // server: the stack slot of the server's userdata; progressToken: JSON
    // text, empty when the request carried none; client: the params of the
    // client's initialize request, nullptr before it.
    static void push(lua_State* L, int server, const RequestId& id, const std::string& progressToken,
                     const json::Value* client);
};

}  // namespace vuk::mcp
