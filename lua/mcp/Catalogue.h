#pragma once

#include <lua.hpp>
#include <string>
#include <vector>

#include "CatalogueEntry.h"
#include "JsonText.h"

namespace vuk::mcp {

class Server;

// The tools, resources and prompts of a definition: checked when serving
// begins, then listed and found by name (resources by uri). The item tables
// stay in the definition and are read again for every request; Tool,
// Resource and Prompt answer the requests for one item.
class Catalogue {
public:
    using Kind = ItemKind;

    bool collect(lua_State* L, int definition, std::string& error);
    bool has(Kind kind) const { return !entries(kind).empty(); }

    void list(Server& server, Kind kind);
    void callTool(Server& server, const json::Value* params);
    void readResource(Server& server, const json::Value* params);
    void getPrompt(Server& server, const json::Value* params);

private:
    const std::vector<CatalogueEntry>& entries(Kind kind) const;
    std::vector<CatalogueEntry>& entries(Kind kind);
    bool collectKind(lua_State* L, int definition, Kind kind, std::string& error);
    bool collectItem(lua_State* L, Kind kind, lua_Integer position, std::string& error);
    const CatalogueEntry* find(Kind kind, const std::string& key) const;
    bool pushItem(lua_State* L, Kind kind, const CatalogueEntry& entry) const;
    const CatalogueEntry* pushNamed(Server& server, Kind kind, const json::Value* params, const char* field,
                                    const char* needs, const char* unknown, std::string& key) const;
    bool writeItem(lua_State* L, Kind kind, const CatalogueEntry& entry, JsonWriter& writer,
                   std::string& error) const;

    std::vector<CatalogueEntry> mTools;
    std::vector<CatalogueEntry> mResources;
    std::vector<CatalogueEntry> mPrompts;
};

}  // namespace vuk::mcp
