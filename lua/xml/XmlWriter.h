#pragma once

#include <lua.hpp>
#include <string>

namespace vuk::xml {

// Writes an element table of vuk.xml as XML text that other parsers read
// back unchanged: names must be XML names, text and attribute values may not
// hold C0 control characters other than tab, line feed and carriage return,
// which are written as character references where parsers would normalise
// them (all three in attributes, carriage return in text). Attributes are
// written sorted by name. Tables are read raw (no metamethods), so writing
// raises no Lua error; the text waits in a LuaBox while it is pushed.
class XmlWriter {
public:
    // false, with message, when the table is no element XML can hold.
    bool write(lua_State* L, int index, std::string& message);
    const std::string& text() const { return mText; }

private:
    bool writeElement(lua_State* L, int index, size_t depth, std::string& message);
    bool writeAttributes(lua_State* L, int index, const std::string& element, std::string& message);
    bool writeChild(lua_State* L, const std::string& element, size_t depth, std::string& message);
    void appendEscaped(const char* text, size_t length, bool attribute);

    std::string mText;
};

}  // namespace vuk::xml
