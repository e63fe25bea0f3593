#pragma once

#include <lua.hpp>
#include <string>

#include "RequestId.h"

namespace vuk::mcp {

// The context table a handler receives: log, progress, notify, request and
// cancelled. It is bound to the request it was made for (its id and progress
// token), whenever its functions are called.
class HandlerContext {
public:
    // server: the stack slot of the server's userdata; progressToken: JSON
    // text, empty when the request carried none.
    static void push(lua_State* L, int server, const RequestId& id, const std::string& progressToken);
};

}  // namespace vuk::mcp
