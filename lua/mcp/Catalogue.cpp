#include "Catalogue.h"

#include <cstring>

#include "FileContent.h"
#include "JsonText.h"
#include "Server.h"
#include "ValueText.h"
#include "vuk/lua/json/Json.h"

namespace vuk::mcp {
namespace {

struct KindInfo {
    const char* name;
    std::vector<const char*> fields;  // listed, in this order
};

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
    bool present = lua_getfield(L, table, field) != LUA_TNIL;
    lua_pop(L, 1);
    return present;
}

const json::Value* objectMember(const json::Value* object, const char* name) {
    const json::Value* value = memberOf(object, name);
    return value && value->IsObject() ? value : nullptr;
}

void writeString(JsonWriter& writer, const std::string& value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void writeRaw(JsonWriter& writer, const std::string& json) {
    writer.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

// {"content":[{"type":"text","text":T}]} with structuredContent or isError.
std::string toolResult(const std::string& content, const std::string* structured, bool isError) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("content");
    writer.StartArray();
    writer.StartObject();
    writer.Key("type");
    writer.String("text");
    writer.Key("text");
    writeString(writer, content);
    writer.EndObject();
    writer.EndArray();
    if (structured) {
        writer.Key("structuredContent");
        writeRaw(writer, *structured);
    }
    if (isError) {
        writer.Key("isError");
        writer.Bool(true);
    }
    writer.EndObject();
    return textOf(buffer);
}

std::string toolError(const std::string& message) { return toolResult(message, nullptr, true); }

// A failure of ours inside a tool: the client gets it as the tool's error
// result, the log records it.
std::string loggedToolError(const std::string& message) {
    vuk::log::write(vuk::log::Level::Error, message);
    return toolError(message);
}

std::string resourceResult(const std::string& uri, const std::string& mimeType, const char* field,
                           const std::string& content) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("contents");
    writer.StartArray();
    writer.StartObject();
    writer.Key("uri");
    writeString(writer, uri);
    if (!mimeType.empty()) {
        writer.Key("mimeType");
        writeString(writer, mimeType);
    }
    writer.Key(field);
    writeString(writer, content);
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    return textOf(buffer);
}

// messages: JSON text of the array.
std::string promptResult(const std::string& description, const std::string& messages) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    if (!description.empty()) {
        writer.Key("description");
        writeString(writer, description);
    }
    writer.Key("messages");
    writeRaw(writer, messages);
    writer.EndObject();
    return textOf(buffer);
}

std::string userMessage(const std::string& content) {
    json::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartArray();
    writer.StartObject();
    writer.Key("role");
    writer.String("user");
    writer.Key("content");
    writer.StartObject();
    writer.Key("type");
    writer.String("text");
    writer.Key("text");
    writeString(writer, content);
    writer.EndObject();
    writer.EndObject();
    writer.EndArray();
    return textOf(buffer);
}

// Puts each "{{name}}" that names an argument in its place: a string as its
// text, any other value as compact JSON. Other placeholders stay as written.
std::string render(const std::string& pattern, const json::Value* arguments) {
    std::string out;
    size_t position = 0;
    for (;;) {
        size_t open = pattern.find("{{", position);
        size_t close = open == std::string::npos ? open : pattern.find("}}", open + 2);
        if (close == std::string::npos) break;
        out.append(pattern, position, open - position);
        const json::Value* value = memberOf(arguments, pattern.substr(open + 2, close - open - 2));
        if (!value) {
            out.append(pattern, open, close + 2 - open);
        } else {
            out += value->IsString() ? stringOf(*value) : compact(*value);
        }
        position = close + 2;
    }
    out.append(pattern, position, std::string::npos);
    return out;
}

bool isSchemaMap(const char* keyword) {
    for (const char* map : {"properties", "patternProperties", "definitions", "dependencies"}) {
        if (std::strcmp(keyword, map) == 0) return true;
    }
    return false;
}

bool isData(const char* keyword) {
    for (const char* data : {"enum", "default", "examples", "const"}) {
        if (std::strcmp(keyword, data) == 0) return true;
    }
    return false;
}

// An empty Lua table comes out as {}; where a schema keyword needs a list
// ("required") it becomes []. Data (enum, default) and property names are
// left alone.
void listEmptyRequired(json::Value& schema) {
    if (schema.IsArray()) {
        for (json::Value& element : schema.GetArray()) listEmptyRequired(element);
        return;
    }
    if (!schema.IsObject()) return;
    for (auto& member : schema.GetObject()) {
        const char* keyword = member.name.GetString();
        json::Value& value = member.value;
        if (std::strcmp(keyword, "required") == 0 && value.IsObject() && value.ObjectEmpty()) {
            value.SetArray();
        } else if (isSchemaMap(keyword) && value.IsObject()) {
            for (auto& named : value.GetObject()) listEmptyRequired(named.value);
        } else if (!isData(keyword)) {
            listEmptyRequired(value);
        }
    }
}

// The arguments as a Lua table; an empty object when there are none.
void pushArguments(lua_State* L, const json::Value* arguments) {
    if (arguments) return vuk::json::push(L, *arguments);
    lua_newtable(L);
    vuk::json::mark(L, -1, vuk::json::Kind::Object);
}

bool isObjectSchema(const json::Value& schema) {
    if (!schema.IsObject()) return false;
    auto type = schema.FindMember("type");
    return type != schema.MemberEnd() && type->value.IsString() &&
           std::strcmp(type->value.GetString(), "object") == 0;
}

}  // namespace

const std::vector<Catalogue::Entry>& Catalogue::entries(Kind kind) const {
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

std::vector<Catalogue::Entry>& Catalogue::entries(Kind kind) {
    return const_cast<std::vector<Entry>&>(static_cast<const Catalogue*>(this)->entries(kind));
}

bool Catalogue::collect(lua_State* L, int definition, std::string& error) {
    for (Kind kind : {Kind::Tools, Kind::Resources, Kind::Prompts}) {
        if (!collectKind(L, definition, kind, error)) return false;
    }
    return true;
}

bool Catalogue::collectKind(lua_State* L, int definition, Kind kind, std::string& error) {
    const char* name = infoOf(kind).name;
    int type = lua_getfield(L, definition, name);
    bool collected = type == LUA_TNIL;
    if (type == LUA_TTABLE) {
        collected = true;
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
    std::string where = std::string(infoOf(kind).name) + "[" + std::to_string(position) + "]";
    if (!lua_istable(L, -1)) {
        error = where + " is not a table";
        return false;
    }
    int item = lua_gettop(L);
    Entry entry{kind == Kind::Resources ? fieldText(L, item, "uri") : fieldText(L, item, "name", false),
                position, nullptr, nullptr};
    if (entry.key.empty()) {
        error = where + (kind == Kind::Resources ? " has no uri" : " has no name");
        return false;
    }
    std::string named = std::string(infoOf(kind).name) + ": '" + entry.key + "'";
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
    if (kind == Kind::Tools && !collectSchemas(L, entry, error)) return false;
    entries(kind).push_back(std::move(entry));
    return true;
}

// The tool's table is on top of the stack.
bool Catalogue::collectSchemas(lua_State* L, Entry& entry, std::string& error) {
    int item = lua_gettop(L);
    for (const char* field : {"inputSchema", "outputSchema"}) {
        bool input = std::strcmp(field, "inputSchema") == 0;
        std::string named = std::string("tools: the ") + field + " of '" + entry.key + "'";
        if (lua_getfield(L, item, field) == LUA_TNIL) {
            lua_pop(L, 1);
            if (!input) continue;
            error = "tools: '" + entry.key + "' has no inputSchema";
            return false;
        }
        json::Document document;
        vuk::json::Error failure;
        bool converted = vuk::json::toDocument(L, -1, document, failure);
        lua_pop(L, 1);
        if (!converted) {
            error = named + " is not valid JSON: " + failure.text();
            return false;
        }
        if (!isObjectSchema(document)) {
            error = named + " must be a JSON object with the type 'object'";
            return false;
        }
        listEmptyRequired(document);
        auto schema = std::make_shared<Schema>();
        if (!schema->compiled.compile(document, failure)) {
            error = named + " cannot be used: " + failure.text();
            return false;
        }
        schema->json = compact(document);
        (input ? entry.input : entry.output) = std::move(schema);
    }
    return true;
}

const Catalogue::Entry* Catalogue::find(Kind kind, const std::string& key) const {
    for (const Entry& entry : entries(kind)) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

// Pushes the entry's table, or nothing when it is no longer there.
bool Catalogue::pushItem(lua_State* L, Kind kind, const Entry& entry) const {
    if (lua_getfield(L, Server::kDefinition, infoOf(kind).name) == LUA_TTABLE &&
        lua_rawgeti(L, -1, entry.position) == LUA_TTABLE) {
        lua_remove(L, -2);
        return true;
    }
    lua_settop(L, Server::kSelf);
    return false;
}

// Pushes the item that the request names in field; otherwise answers -32602.
const Catalogue::Entry* Catalogue::pushNamed(Server& server, Kind kind, const json::Value* params,
                                             const char* field, const char* needs, const char* unknown,
                                             std::string& key) const {
    const json::Value* value = memberOf(params, field);
    if (!value || !value->IsString()) {
        server.replyError(-32602, needs);
        return nullptr;
    }
    key = stringOf(*value);
    const Entry* entry = find(kind, key);
    if (entry && pushItem(server.state(), kind, *entry)) return entry;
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
    for (const Entry& entry : entries(kind)) {
        if (!pushItem(L, kind, entry)) continue;
        std::string problem;
        bool written = writeItem(L, kind, entry, writer, problem);
        lua_settop(L, Server::kSelf);
        if (!written) return server.replyFailure("cannot list '" + entry.key + "': " + problem);
    }
    writer.EndArray();
    writer.EndObject();
    server.reply(textOf(buffer));
}

// The item is on top of the stack.
bool Catalogue::writeItem(lua_State* L, Kind kind, const Entry& entry, JsonWriter& writer,
                          std::string& error) const {
    int item = lua_gettop(L);
    writer.StartObject();
    for (const char* field : infoOf(kind).fields) {
        const std::shared_ptr<Schema>& schema =
            std::strcmp(field, "inputSchema") == 0 ? entry.input : entry.output;
        if (kind == Kind::Tools && std::strstr(field, "Schema")) {
            if (!schema) continue;
            writer.Key(field);
            writeRaw(writer, schema->json);
            continue;
        }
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
            error = failure.empty() ? "the value cannot be written as JSON" : failure.text();
            return false;
        }
    }
    writer.EndObject();
    return true;
}

void Catalogue::callTool(Server& server, const json::Value* params) {
    lua_State* L = server.state();
    if (!params || !params->IsObject())
        return server.replyError(-32602, "tools/call needs a name and arguments");
    std::string key;
    const Entry* entry = pushNamed(server, Kind::Tools, params, "name", "tools/call needs a tool name",
                                   "there is no tool called '", key);
    if (!entry) return;
    lua_getfield(L, -1, "handler");
    pushArguments(L, objectMember(params, "arguments"));
    if (!argumentsFit(server, *entry)) return lua_settop(L, Server::kSelf);
    server.pushContext();
    std::string message;
    bool called = server.callHandler(message);
    std::string result = called ? toolOutcome(L, *entry) : toolError(message);
    lua_settop(L, Server::kSelf);
    // A cancelled request gets no answer at all.
    if (!server.currentCancelled()) server.reply(result);
}

// The handler's two results are on the stack.
// The arguments are on top of the stack.
bool Catalogue::argumentsFit(Server& server, const Entry& entry) const {
    json::JsonSchema::Failure failure;
    json::Error problem;
    switch (entry.input->compiled.validate(server.state(), -1, failure, problem)) {
        case json::JsonSchema::Verdict::Valid:
            return true;
        case json::JsonSchema::Verdict::Invalid:
            server.replyError(-32602, "the arguments of '" + entry.key +
                                          "' do not match its inputSchema: " + failure.valueLocation +
                                          " does not satisfy '" + failure.keyword + "'");
            return false;
        case json::JsonSchema::Verdict::NotJson:
            break;
    }
    server.replyError(-32603, std::string("cannot validate the arguments: ") + problem.text());
    return false;
}

// The handler's two results are on the stack.
std::string Catalogue::toolOutcome(lua_State* L, const Entry& entry) const {
    std::string content;
    std::string problem;
    Outcome outcome = outcomeOf(L);
    int result = lua_absindex(L, -2);
    if (outcome == Outcome::Failed) {
        if (!toText(L, -1, content, problem)) return loggedToolError(problem);
        return toolError(content);
    }
    if (outcome != Outcome::Nothing && !toText(L, result, content, problem)) {
        return loggedToolError("the result of '" + entry.key + "' cannot be written as JSON: " + problem);
    }
    if (entry.output) {
        problem = outputProblem(L, outcome, result, entry);
        if (!problem.empty()) return loggedToolError(problem);
    }
    if (outcome == Outcome::Raw) return content;
    if (outcome == Outcome::Nothing) return "{\"content\":[]}";
    // Only a JSON object is structured content; the text of a table is its JSON.
    bool structured = lua_istable(L, result) && json::kindOf(L, result) == json::Kind::Object;
    return toolResult(content, structured ? &content : nullptr, false);
}

// What keeps the result at index from its outputSchema; empty when nothing
// does. A raw result that is no error is checked by its structuredContent.
std::string Catalogue::outputProblem(lua_State* L, Outcome outcome, int result, const Entry& entry) const {
    int structured = outcome == Outcome::Nothing ? 0 : result;
    if (outcome == Outcome::Raw) {
        lua_getfield(L, result, "isError");
        bool failed = lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (failed) return "";
        lua_getfield(L, result, "structuredContent");
        structured = lua_gettop(L);
    }
    std::string problem = structuredProblem(L, structured, entry);
    if (outcome == Outcome::Raw) lua_pop(L, 1);
    return problem;
}

std::string Catalogue::structuredProblem(lua_State* L, int structured, const Entry& entry) const {
    std::string named = "the result of '" + entry.key + "'";
    if (structured == 0 || !lua_istable(L, structured) || json::kindOf(L, structured) != json::Kind::Object) {
        return named + " is not an object, as its outputSchema requires";
    }
    json::JsonSchema::Failure failure;
    json::Error problem;
    switch (entry.output->compiled.validate(L, structured, failure, problem)) {
        case json::JsonSchema::Verdict::Valid:
            return "";
        case json::JsonSchema::Verdict::Invalid:
            return named + " does not match its outputSchema: " + failure.valueLocation +
                   " does not satisfy '" + failure.keyword + "'";
        case json::JsonSchema::Verdict::NotJson:
            break;
    }
    return named + " cannot be checked against its outputSchema: " + problem.text();
}

void Catalogue::readResource(Server& server, const json::Value* params) {
    lua_State* L = server.state();
    std::string uri;
    if (!pushNamed(server, Kind::Resources, params, "uri", "resources/read needs a uri",
                   "there is no resource at '", uri)) {
        return;
    }
    int item = lua_gettop(L);
    std::string mimeType = fieldText(L, item, "mimeType");
    std::string path = fieldText(L, item, "path");
    if (lua_getfield(L, item, "handler") == LUA_TNIL) {
        lua_settop(L, Server::kSelf);
        return readFile(server, uri, mimeType, path);
    }
    lua_pushlstring(L, uri.data(), uri.size());
    Answer answer;
    if (!callForAnswer(server, "the content of '" + uri + "'", answer)) return;
    server.reply(answer.raw ? answer.text : resourceResult(uri, mimeType, "text", answer.text));
}

void Catalogue::readFile(Server& server, const std::string& uri, const std::string& mimeType,
                         const std::string& path) const {
    if (path.empty()) return server.replyError(-32603, "'" + uri + "' has neither a path nor a handler");
    std::string content;
    if (!readWholeFile(path, content)) return server.replyError(-32603, "cannot read " + path);
    if (sentAsBlob(mimeType)) return server.reply(resourceResult(uri, mimeType, "blob", base64(content)));
    server.reply(resourceResult(uri, mimeType, "text", content));
}

void Catalogue::getPrompt(Server& server, const json::Value* params) {
    lua_State* L = server.state();
    std::string name;
    if (!pushNamed(server, Kind::Prompts, params, "name", "prompts/get needs a name",
                   "there is no prompt called '", name)) {
        return;
    }
    int item = lua_gettop(L);
    const json::Value* arguments = objectMember(params, "arguments");
    std::string missing;
    if (lacksArgument(L, item, arguments, missing)) {
        lua_settop(L, Server::kSelf);
        return server.replyError(-32602, "'" + name + "' needs the argument '" + missing + "'");
    }
    std::string description = fieldText(L, item, "description");
    if (lua_getfield(L, item, "handler") == LUA_TNIL) {
        std::string pattern = fieldText(L, item, "template");
        lua_settop(L, Server::kSelf);
        return server.reply(promptResult(description, userMessage(render(pattern, arguments))));
    }
    pushArguments(L, arguments);
    Answer answer;
    if (!callForAnswer(server, "the messages of '" + name + "'", answer)) return;
    if (answer.raw) return server.reply(answer.text);
    server.reply(promptResult(description, answer.table ? answer.text : userMessage(answer.text)));
}

// The handler, its argument and a context are called; a failure is answered
// here. Otherwise the text of what the handler returned (JSON for a table).
bool Catalogue::callForAnswer(Server& server, const std::string& what, Answer& answer) const {
    lua_State* L = server.state();
    server.pushContext();
    std::string message;
    if (!server.callHandler(message)) {
        lua_settop(L, Server::kSelf);
        server.replyError(-32603, message);
        return false;
    }
    std::string problem;
    Outcome outcome = outcomeOf(L);
    bool converted = toText(L, outcome == Outcome::Failed ? -1 : -2, answer.text, problem);
    answer.raw = outcome == Outcome::Raw;
    answer.table = lua_istable(L, -2);
    lua_settop(L, Server::kSelf);
    if (!converted) {
        server.replyFailure(what + " cannot be sent: " + problem);
        return false;
    }
    if (outcome == Outcome::Failed) server.replyError(-32603, answer.text);
    return outcome != Outcome::Failed;
}

// Finds the first required argument that the request lacks.
bool Catalogue::lacksArgument(lua_State* L, int item, const json::Value* arguments, std::string& name) const {
    bool lacking = false;
    if (lua_getfield(L, item, "arguments") == LUA_TTABLE) {
        lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, -1));
        for (lua_Integer i = 1; !lacking && i <= count; ++i) {
            if (lua_rawgeti(L, -1, i) == LUA_TTABLE) {
                int argument = lua_gettop(L);
                lua_getfield(L, argument, "required");
                bool required = lua_toboolean(L, -1);
                lua_pop(L, 1);
                name = fieldText(L, argument, "name");
                lacking = required && (name.empty() || !memberOf(arguments, name));
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return lacking;
}

}  // namespace vuk::mcp
