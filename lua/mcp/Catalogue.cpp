/*
 * Reads the tools, resources and prompts arrays of a Lua definition table into entries. Each entry
 * holds an item's key, its position in its array and, for tools, compiled schemas, and collecting
 * stops at the first bad item. A request later finds an entry by key and fetches the item's table
 * again from the definition at Server::kDefinition by that position, so the Lua table is read
 * afresh on each request. Listing and failed lookups leave the stack at Server::kSelf; a
 * successful lookup leaves the item on top for Tool, Resource or Prompt.
 */
#include "Catalogue.h"

#include <cstring>

#include "Prompt.h"
#include "Resource.h"
#include "ResultText.h"
#include "Server.h"
#include "Tool.h"
#include "ValueText.h"
#include "vuk/lua/json/Json.h"

namespace vuk::mcp {
namespace {

struct KindInfo {
    const char* name;
    std::vector<const char*> fields;  // listed, in this order
};

// Prompts leaves the switch so that every path returns a value.
const KindInfo& infoOf(Catalogue::Kind kind) {
    static const KindInfo kTools{
        "tools", {"name", "title", "description", "inputSchema", "outputSchema", "annotations", "_meta"}};
    static const KindInfo kResources{
        "resources", {"uri", "name", "title", "description", "mimeType", "size", "annotations", "_meta"}};
    static const KindInfo kPrompts{"prompts", {"name", "title", "description", "arguments", "_meta"}};
    switch (kind) {
        case Catalogue::Kind::Tools:
            return kTools;
        case Catalogue::Kind::Resources:
            return kResources;
        case Catalogue::Kind::Prompts:
            break;
    }
    return kPrompts;
}

bool hasField(lua_State* L, int table, const char* field) {
    // Any non-nil value counts, false included.
    bool present = lua_getfield(L, table, field) != LUA_TNIL;
    lua_pop(L, 1);
    return present;
}

}  // namespace

const std::vector<CatalogueEntry>& Catalogue::entries(Kind kind) const {
    switch (kind) {
        case Kind::Tools:
            return mTools;
        case Kind::Resources:
            return mResources;
        case Kind::Prompts:
            break;
    }
    return mPrompts;
}

std::vector<CatalogueEntry>& Catalogue::entries(Kind kind) {
    return const_cast<std::vector<CatalogueEntry>&>(static_cast<const Catalogue*>(this)->entries(kind));
}

bool Catalogue::collect(lua_State* L, int definition, std::string& error) {
    // Kinds are collected in this order, and the first error ends the walk.
    for (Kind kind : {Kind::Tools, Kind::Resources, Kind::Prompts}) {
        if (!collectKind(L, definition, kind, error)) {
            return false;
        }
    }
    return true;
}

bool Catalogue::collectKind(lua_State* L, int definition, Kind kind, std::string& error) {
    const char* name = infoOf(kind).name;
    int type = lua_getfield(L, definition, name);
    // A missing array means none of that kind; any type but nil or table is an error.
    bool collected = type == LUA_TNIL;
    if (type == LUA_TTABLE) {
        collected = true;
        // Items are read from 1 to the raw length, and the loop stops at the first item refused.
        lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, -1));
        for (lua_Integer i = 1; collected && i <= count; ++i) {
            lua_rawgeti(L, -1, i);
            collected = collectItem(L, kind, i, error);
            lua_pop(L, 1);
        }
    } else if (!collected) {
        error = std::string(name) + " must be an array of entries";
    }
    lua_pop(L, 1);
    return collected;
}

// The item is on top of the stack. Tools and prompts are known by their
// name, resources by their uri: that is what clients ask for.
bool Catalogue::collectItem(lua_State* L, Kind kind, lua_Integer position, std::string& error) {
    // Names the item in messages, such as tools[3].
    std::string where = std::string(infoOf(kind).name) + "[" + std::to_string(position) + "]";
    if (!lua_istable(L, -1)) {
        error = where + " is not a table";
        return false;
    }
    int item = lua_gettop(L);
    CatalogueEntry entry{
        kind == Kind::Resources ? fieldText(L, item, "uri") : fieldText(L, item, "name", false), position,
        nullptr, nullptr};
    if (entry.key.empty()) {
        error = where + (kind == Kind::Resources ? " has no uri" : " has no name");
        return false;
    }
    std::string named = std::string(infoOf(kind).name) + ": '" + entry.key + "'";
    // find scans the entries already kept, so a key repeated within one kind is refused, while the
    // same name may appear as a tool and as a prompt.
    if (find(kind, entry.key)) {
        error = named + " is listed twice";
        return false;
    }
    if (kind == Kind::Resources && fieldText(L, item, "name", false).empty()) {
        error = named + " has no name";
        return false;
    }
    if (kind == Kind::Tools && !hasField(L, item, "handler")) {
        error = named + " has no handler";
        return false;
    }
    if (kind != Kind::Tools && !hasField(L, item, "handler") && !hasField(L, item, "path") &&
        !hasField(L, item, "template")) {
        error = named + " needs a handler, a path or a template";
        return false;
    }
    // A tool's schemas are compiled while collecting, so a bad schema refuses the definition
    // rather than a later call.
    if (kind == Kind::Tools && !Tool::compileSchemas(L, entry, error)) {
        return false;
    }
    entries(kind).push_back(std::move(entry));
    return true;
}

const CatalogueEntry* Catalogue::find(Kind kind, const std::string& key) const {
    for (const CatalogueEntry& entry : entries(kind)) {
        if (entry.key == key) {
            return &entry;
        }
    }
    return nullptr;
}

// Pushes the entry's table, or nothing when it is no longer there.
bool Catalogue::pushItem(lua_State* L, Kind kind, const CatalogueEntry& entry) const {
    // position is the index the item had when collected, and whatever table sits there now is
    // pushed; on success the kind's array is removed, so only the item stays.
    if (lua_getfield(L, Server::kDefinition, infoOf(kind).name) == LUA_TTABLE &&
        lua_rawgeti(L, -1, entry.position) == LUA_TTABLE) {
        lua_remove(L, -2);
        return true;
    }
    // Drops the array or non-table value pushed above; this expects nothing above kSelf before the
    // call.
    lua_settop(L, Server::kSelf);
    return false;
}

// Pushes the item that the request names in field; otherwise answers -32602.
const CatalogueEntry* Catalogue::pushNamed(Server& server, Kind kind, const json::Value* params,
                                           const char* field, const char* needs, const char* unknown,
                                           std::string& key) const {
    const json::Value* value = memberOf(params, field);
    // A missing or non-string field gets the needs message.
    if (!value || !value->IsString()) {
        server.replyError(-32602, needs);
        return nullptr;
    }
    key = stringOf(*value);
    const CatalogueEntry* entry = find(kind, key);
    // An entry whose table has gone is answered as if the key were unknown.
    if (entry && pushItem(server.state(), kind, *entry)) {
        return entry;
    }
    // For example: there is no tool called 'x'.
    server.replyError(-32602, unknown + key + "'");
    return nullptr;
}

void Catalogue::list(Server& server, Kind kind) {
    lua_State* L = server.state();
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key(infoOf(kind).name);
    writer.StartArray();
    for (const CatalogueEntry& entry : entries(kind)) {
        // Items whose table has gone are left out of the list rather than failing it.
        if (!pushItem(L, kind, entry)) {
            continue;
        }
        std::string problem;
        bool written = writeItem(L, kind, entry, writer, problem);
        // Drops the item before the next one is pushed.
        lua_settop(L, Server::kSelf);
        if (!written) {
            // One item that cannot be written fails the whole list, and the half-built buffer is
            // never sent.
            return server.replyFailure("cannot list '" + entry.key + "': " + problem);
        }
    }
    writer.EndArray();
    writer.EndObject();
    server.reply(textOf(buffer));
}

// The item is on top of the stack.
bool Catalogue::writeItem(lua_State* L, Kind kind, const CatalogueEntry& entry, JsonWriter& writer,
                          std::string& error) const {
    int item = lua_gettop(L);
    writer.StartObject();
    for (const char* field : infoOf(kind).fields) {
        // output is chosen for every field but inputSchema; it is used only for the two schema
        // fields of tools.
        const std::shared_ptr<CatalogueEntry::Schema>& schema =
            std::strcmp(field, "inputSchema") == 0 ? entry.input : entry.output;
        if (kind == Kind::Tools && std::strstr(field, "Schema")) {
            if (!schema) {
                continue;
            }
            writer.Key(field);
            // Schemas are written from the entry's compiled text, not from the item's current
            // table.
            writeRaw(writer, schema->json);
            continue;
        }
        // Fields that the item leaves nil are omitted.
        if (lua_getfield(L, item, field) == LUA_TNIL) {
            lua_pop(L, 1);
            continue;
        }
        writer.Key(field);
        vuk::json::Error failure;
        bool emptyList =
            kind == Kind::Prompts && std::strcmp(field, "arguments") == 0 && isBareEmptyTable(L, -1);
        bool written = emptyList ? writer.StartArray() && writer.EndArray()
                                 : vuk::json::write(L, -1, writer, failure, 0);
        lua_pop(L, 1);
        if (!written) {
            // An empty failure means the writer refused a value without a message.
            error = failure.empty() ? "the value cannot be written as JSON" : failure.text();
            return false;
        }
    }
    writer.EndObject();
    return true;
}

void Catalogue::callTool(Server& server, const json::Value* params) {
    // Of the three handlers, only tools/call checks that params is an object before looking up the
    // name.
    if (!params || !params->IsObject()) {
        return server.replyError(-32602, "tools/call needs a name and arguments");
    }
    std::string key;
    // On success the tool's table is on top of the stack for Tool to use.
    const CatalogueEntry* entry = pushNamed(server, Kind::Tools, params, "name",
                                            "tools/call needs a tool name", "there is no tool called '", key);
    if (entry) {
        Tool(server, *entry).call(params);
    }
}

void Catalogue::readResource(Server& server, const json::Value* params) {
    std::string uri;
    if (pushNamed(server, Kind::Resources, params, "uri", "resources/read needs a uri",
                  "there is no resource at '", uri)) {
        // The resource's table stays on top of the stack for Resource.
        Resource(server, uri).read();
    }
}

void Catalogue::getPrompt(Server& server, const json::Value* params) {
    std::string name;
    if (pushNamed(server, Kind::Prompts, params, "name", "prompts/get needs a name",
                  "there is no prompt called '", name)) {
        Prompt(server, name).get(params);
    }
}

}  // namespace vuk::mcp
