#pragma once

#include <lua.hpp>
#include <string>

#include "CatalogueEntry.h"
#include "JsonText.h"
#include "ValueText.h"

namespace vuk::mcp {

class Server;

// A tool of the catalogue: its schemas are compiled when serving begins, its
// handler runs for tools/call with the arguments checked against them.
class Tool {
public:
    // The tool's table is on top of the stack.
    static bool compileSchemas(lua_State* L, CatalogueEntry& entry, std::string& error);

    Tool(Server& server, const CatalogueEntry& entry);

    // The tool's table is on top of the stack; answers the request.
    void call(const json::Value* params);

private:
    bool argumentsFit() const;
    std::string outcome() const;
    std::string outputProblem(Outcome outcome, int result) const;
    std::string structuredProblem(int structured) const;

    Server& mServer;
    const CatalogueEntry& mEntry;
    lua_State* mL;
};

}  // namespace vuk::mcp
