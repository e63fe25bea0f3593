#pragma once

#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "JsonText.h"
#include "ValueText.h"
#include "vuk/lua/json/JsonSchema.h"

namespace vuk::mcp {

class Server;

// The tools, resources and prompts of a definition: checked when serving
// begins, then listed and run by name (resources by uri). The item tables
// stay in the definition and are read again for every request.
class Catalogue {
public:
    enum class Kind { Tools, Resources, Prompts };

    bool collect(lua_State* L, int definition, std::string& error);
    bool has(Kind kind) const { return !entries(kind).empty(); }

    void list(Server& server, Kind kind);
    void callTool(Server& server, const json::Value* params);
    void readResource(Server& server, const json::Value* params);
    void getPrompt(Server& server, const json::Value* params);

private:
    struct Schema {
        std::string json;  // listed as it is
        json::JsonSchema compiled;
    };
    // What a resource or prompt handler returned, as text.
    struct Answer {
        std::string text;
        bool raw = false;
        bool table = false;
    };
    struct Entry {
        std::string key;
        lua_Integer position;
        std::shared_ptr<Schema> input;
        std::shared_ptr<Schema> output;
    };

    const std::vector<Entry>& entries(Kind kind) const;
    std::vector<Entry>& entries(Kind kind);
    bool collectKind(lua_State* L, int definition, Kind kind, std::string& error);
    bool collectItem(lua_State* L, Kind kind, lua_Integer position, std::string& error);
    bool collectSchemas(lua_State* L, Entry& entry, std::string& error);
    const Entry* find(Kind kind, const std::string& key) const;
    bool pushItem(lua_State* L, Kind kind, const Entry& entry) const;
    const Entry* pushNamed(Server& server, Kind kind, const json::Value* params, const char* field,
                           const char* needs, const char* unknown, std::string& key) const;
    bool argumentsFit(Server& server, const Entry& entry) const;
    bool writeItem(lua_State* L, Kind kind, const Entry& entry, JsonWriter& writer, std::string& error) const;
    std::string toolOutcome(lua_State* L, const Entry& entry) const;
    std::string outputProblem(lua_State* L, Outcome outcome, int result, const Entry& entry) const;
    std::string structuredProblem(lua_State* L, int structured, const Entry& entry) const;
    void readFile(Server& server, const std::string& uri, const std::string& mimeType,
                  const std::string& path) const;
    bool callForAnswer(Server& server, const std::string& what, Answer& answer) const;
    bool lacksArgument(lua_State* L, int item, const json::Value* arguments, std::string& name) const;

    std::vector<Entry> mTools;
    std::vector<Entry> mResources;
    std::vector<Entry> mPrompts;
};

}  // namespace vuk::mcp
