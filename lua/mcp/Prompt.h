#pragma once

#include <lua.hpp>
#include <string>

#include "JsonText.h"

namespace vuk::mcp {

class Server;

// A prompt of the catalogue, got for prompts/get: from its handler or by
// filling in its template.
class Prompt {
public:
    Prompt(Server& server, const std::string& name);

    // The prompt's table is on top of the stack; answers the request.
    void get(const json::Value* params);

private:
    bool lacksArgument(int item, const json::Value* arguments, std::string& name) const;

    Server& mServer;
    const std::string& mName;
    lua_State* mL;
};

}  // namespace vuk::mcp
