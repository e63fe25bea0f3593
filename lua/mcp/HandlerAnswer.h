#pragma once

#include <lua.hpp>
#include <string>

#include "JsonText.h"

namespace vuk::mcp {

class Server;

// What a resource or prompt handler returned, as text.
struct HandlerAnswer {
    std::string text;
    bool raw = false;
    bool table = false;

    // Calls the handler below its argument on the stack with a context; a
    // failure is answered here. Otherwise the text of what the handler
    // returned (JSON for a table).
    bool call(Server& server, const std::string& what);
};

// The arguments as a Lua table; an empty object when there are none.
void pushArguments(lua_State* L, const json::Value* arguments);

}  // namespace vuk::mcp
