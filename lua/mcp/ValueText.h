#pragma once

#include <lua.hpp>
#include <string>

// Lua values as the text the server sends.
namespace vuk::mcp {

// Compact JSON; false with the conversion message.
bool toJson(lua_State* L, int index, std::string& out, std::string& error);
// A table as compact JSON, anything else as tostring gives it (its
// __tostring runs protected); false with the message when that fails.
bool toText(lua_State* L, int index, std::string& out, std::string& error);
// A string field of the table (a number too, as its text, when numbers is
// set); empty for anything else.
std::string fieldText(lua_State* L, int table, const char* field, bool numbers = true);

// A table marked by vuk.mcp.raw: sent as the whole result.
bool isRaw(lua_State* L, int index);

// What a handler's two results (at -2 and -1) say: a failure (nil and a
// message), a raw result, nothing, or a value.
enum class Outcome { Failed, Raw, Nothing, Value };
Outcome outcomeOf(lua_State* L);

// The text up to its first line feed.
std::string firstLine(const std::string& text);
// A table with no entries and no metatable: what a script writes for an
// empty list.
bool isBareEmptyTable(lua_State* L, int index);

}  // namespace vuk::mcp
