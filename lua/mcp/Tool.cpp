/*
 * Compiles a tool's input and output schemas once, then runs its handler for each tools/call.
 * compileSchemas converts each schema table to JSON, requires a top-level object type, rewrites
 * empty required tables to lists and stores the compiled schema with its compact text in the
 * entry. call validates the arguments against the input schema, invokes the handler through the
 * Server, and turns its two results into reply text via outcome, which checks structured results
 * against the output schema. Every path through call resets the Lua stack to Server::kSelf.
 */
#include "Tool.h"

#include <cstring>

#include "HandlerAnswer.h"
#include "ResultText.h"
#include "Server.h"
#include "vuk/lua/json/Json.h"

namespace vuk::mcp {
namespace {

// Keywords whose value maps names to subschemas: the walk descends into each value but never reads
// the names as keywords.
bool isSchemaMap(const char* keyword) {
    for (const char* map : {"properties", "patternProperties", "definitions", "dependencies"}) {
        if (std::strcmp(keyword, map) == 0) {
            return true;
        }
    }
    return false;
}

// Keywords whose values are instance data, not schema, so nothing inside them is rewritten.
bool isData(const char* keyword) {
    for (const char* data : {"enum", "default", "examples", "const"}) {
        if (std::strcmp(keyword, data) == 0) {
            return true;
        }
    }
    return false;
}

// An empty Lua table comes out as {}; where a schema keyword needs a list
// ("required") it becomes []. Data (enum, default) and property names are
// left alone.
void listEmptyRequired(json::Value& schema) {
    // Arrays such as allOf lists are walked element by element.
    if (schema.IsArray()) {
        for (json::Value& element : schema.GetArray()) {
            listEmptyRequired(element);
        }
        return;
    }
    if (!schema.IsObject()) {
        return;
    }
    for (auto& member : schema.GetObject()) {
        const char* keyword = member.name.GetString();
        json::Value& value = member.value;
        // Only an empty object is turned into a list; a non-empty required object is left as it
        // is.
        if (std::strcmp(keyword, "required") == 0 && value.IsObject() && value.ObjectEmpty()) {
            value.SetArray();
        } else if (isSchemaMap(keyword) && value.IsObject()) {
            for (auto& named : value.GetObject()) {
                listEmptyRequired(named.value);
            }
        } else if (!isData(keyword)) {
            // Every other keyword, known or not, is recursed into, so nested schemas under items,
            // not and similar keywords are reached.
            listEmptyRequired(value);
        }
    }
}

// True only when type is the string "object"; a type list such as ["object", "null"] is rejected.
bool isObjectSchema(const json::Value& schema) {
    if (!schema.IsObject()) {
        return false;
    }
    auto type = schema.FindMember("type");
    return type != schema.MemberEnd() && type->value.IsString() &&
           std::strcmp(type->value.GetString(), "object") == 0;
}

}  // namespace

// Reads inputSchema, then outputSchema, from the table on top. A missing inputSchema is an error,
// while a missing outputSchema is skipped and leaves entry.output empty. Each lua_getfield is
// popped before any return, so the stack is left as it was found.
bool Tool::compileSchemas(lua_State* L, CatalogueEntry& entry, std::string& error) {
    int item = lua_gettop(L);
    for (const char* field : {"inputSchema", "outputSchema"}) {
        bool input = std::strcmp(field, "inputSchema") == 0;
        std::string named = std::string("tools: the ") + field + " of '" + entry.key + "'";
        if (lua_getfield(L, item, field) == LUA_TNIL) {
            lua_pop(L, 1);
            if (!input) {
                continue;
            }
            error = "tools: '" + entry.key + "' has no inputSchema";
            return false;
        }
        json::Document document;
        vuk::json::Error failure;
        // The document is filled from the value at -1 before that value is popped.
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
        // The rewrite runs before compiling, so the compiler and the stored text both see [] for
        // an empty required.
        listEmptyRequired(document);
        auto schema = std::make_shared<CatalogueEntry::Schema>();
        if (!schema->compiled.compile(document, failure)) {
            error = named + " cannot be used: " + failure.text();
            return false;
        }
        schema->json = compact(document);
        (input ? entry.input : entry.output) = std::move(schema);
    }
    return true;
}

Tool::Tool(Server& server, const CatalogueEntry& entry)
    : mServer(server), mEntry(entry), mL(server.state()) {}

// -32602 is the JSON-RPC invalid-params code; a missing arguments member is not rejected here and
// goes on to pushArguments.
void Tool::call(const json::Value* params) {
    const json::Value* arguments = memberOf(params, "arguments");
    if (arguments && !arguments->IsObject()) {
        lua_settop(mL, Server::kSelf);
        return mServer.replyError(-32602, "the arguments of '" + mEntry.key + "' must be an object");
    }
    // With the tool table at -1, this leaves the stack as tool table, handler, arguments, so
    // argumentsFit finds the arguments at -1.
    lua_getfield(mL, -1, "handler");
    pushArguments(mL, arguments);
    // argumentsFit has already sent the error reply, so only the stack is reset.
    if (!argumentsFit()) {
        return lua_settop(mL, Server::kSelf);
    }
    mServer.pushContext();
    std::string message;
    bool called = mServer.callHandler(message);
    // The reply text is built before the stack is reset, because outcome reads the handler's
    // results at -2 and -1.
    std::string result = called ? outcome() : toolError(message);
    lua_settop(mL, Server::kSelf);
    // A cancelled request gets no answer at all.
    if (!mServer.currentCancelled()) {
        mServer.reply(result);
    }
}

// The arguments are on top of the stack.
bool Tool::argumentsFit() const {
    json::JsonSchema::Failure failure;
    json::Error problem;
    // Valid passes; Invalid replies -32602 with the failing location and keyword; NotJson falls
    // through to the JSON-RPC internal-error code -32603 with the conversion text.
    switch (mEntry.input->compiled.validate(mL, -1, failure, problem)) {
        case json::JsonSchema::Verdict::Valid:
            return true;
        case json::JsonSchema::Verdict::Invalid:
            mServer.replyError(-32602, "the arguments of '" + mEntry.key +
                                           "' do not match its inputSchema: " + failure.valueLocation +
                                           " does not satisfy '" + failure.keyword + "'");
            return false;
        case json::JsonSchema::Verdict::NotJson:
            break;
    }
    mServer.replyError(-32603, std::string("cannot validate the arguments: ") + problem.text());
    return false;
}

// The handler's two results are on the stack.
std::string Tool::outcome() const {
    std::string content;
    std::string problem;
    // Failed (nil and a message) becomes a tool error, Nothing (nil, nil) becomes empty content,
    // Raw is the table's JSON sent as the whole result, and Value becomes text content.
    Outcome outcome = outcomeOf(mL);
    // An absolute index, because outputProblem pushes fields and a relative -2 would then point
    // elsewhere.
    int result = lua_absindex(mL, -2);
    if (outcome == Outcome::Failed) {
        // If even the failure message has no text form, the conversion error is logged and
        // returned instead.
        if (!toText(mL, -1, content, problem)) {
            return loggedToolError(problem);
        }
        return toolError(content);
    }
    if (outcome != Outcome::Nothing && !toText(mL, result, content, problem)) {
        return loggedToolError("the result of '" + mEntry.key + "' cannot be written as JSON: " + problem);
    }
    // The output check comes after the text conversion, so a conversion failure is reported first.
    // With an outputSchema, Nothing fails here as "not an object", so the empty result below is
    // reached only by tools without one.
    if (mEntry.output) {
        problem = outputProblem(outcome, result);
        if (!problem.empty()) {
            return loggedToolError(problem);
        }
    }
    if (outcome == Outcome::Raw) {
        return content;
    }
    if (outcome == Outcome::Nothing) {
        return "{\"content\":[]}";
    }
    // Only a JSON object is structured content; the text of a table is its JSON.
    bool structured = lua_istable(mL, result) && json::kindOf(mL, result) == json::Kind::Object;
    return toolResult(content, structured ? &content : nullptr, false);
}

// What keeps the result at index from its outputSchema; empty when nothing
// does. A raw result that is no error is checked by its structuredContent.
std::string Tool::outputProblem(Outcome outcome, int result) const {
    // Value checks the result itself; Nothing passes 0, which structuredProblem treats as no value
    // at all.
    int structured = outcome == Outcome::Nothing ? 0 : result;
    if (outcome == Outcome::Raw) {
        lua_getfield(mL, result, "isError");
        bool failed = lua_toboolean(mL, -1);
        lua_pop(mL, 1);
        // A raw result marked isError is exempt from the output schema.
        if (failed) {
            return "";
        }
        lua_getfield(mL, result, "structuredContent");
        // lua_gettop gives the absolute index of the pushed field; a missing structuredContent is
        // nil there and fails the object test.
        structured = lua_gettop(mL);
    }
    std::string problem = structuredProblem(structured);
    if (outcome == Outcome::Raw) {
        lua_pop(mL, 1);
    }
    return problem;
}

std::string Tool::structuredProblem(int structured) const {
    std::string named = "the result of '" + mEntry.key + "'";
    // Non-objects are rejected before the validator runs, so the validator only ever sees an
    // object table.
    if (structured == 0 || !lua_istable(mL, structured) ||
        json::kindOf(mL, structured) != json::Kind::Object) {
        return named + " is not an object, as its outputSchema requires";
    }
    json::JsonSchema::Failure failure;
    json::Error problem;
    switch (mEntry.output->compiled.validate(mL, structured, failure, problem)) {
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

}  // namespace vuk::mcp
