/*
 * Writes an element table back as XML text into mText. write clears mText and passes an absolute
 * index to writeElement. writeElement checks depth and name, writes the start tag, passes an attr
 * table to writeAttributes and hands each array entry to writeChild. writeChild recurses into
 * writeElement for tables and escapes strings and numbers through appendEscaped. Each failure sets
 * message and returns false, leaving part of the text in mText.
 */
#include "XmlWriter.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "XmlReader.h"
#include "vuk/lua/json/Json.h"

namespace vuk::xml {
namespace {

// Bytes from 0x80 on are accepted unchecked, so UTF-8 letters in names pass without decoding.
bool isNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }

bool isNameCharacter(unsigned char c) { return isNameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

// An XML name (ASCII rules; bytes from 0x80 on are taken as parts of names).
bool isXmlName(const std::string& name) {
    // For example, "a-1" and "x:y" pass, while "1a" and "a b" do not.
    return !name.empty() && isNameStart(static_cast<unsigned char>(name.front())) &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return isNameCharacter(c); });
}

// C0 control characters other than tab, line feed and carriage return.
bool hasForbiddenControl(const char* text, size_t length) {
    return std::any_of(text, text + length,
                       [](unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; });
}

// The string or number at index as text, without allocating Lua memory.
bool textOf(lua_State* L, int index, std::string& out) {
    // lua_tolstring is only called on real strings, since on a number it would turn the stack slot
    // into a string.
    if (lua_type(L, index) == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        out.assign(text, length);
        return true;
    }
    if (lua_type(L, index) != LUA_TNUMBER) {
        return false;
    }
    char buffer[64];
    out.assign(buffer, vuk::json::detail::numberText(L, index, buffer));
    return true;
}

}  // namespace

bool XmlWriter::write(lua_State* L, int index, std::string& message) {
    mText.clear();
    // An absolute index stays valid as values are pushed above it.
    return writeElement(L, lua_absindex(L, index), 0, message);
}

bool XmlWriter::writeElement(lua_State* L, int index, size_t depth, std::string& message) {
    // The root has depth 0, as in XmlReader, so kMaxDepth + 1 levels can be written.
    if (depth > static_cast<size_t>(kMaxDepth)) {
        message = "the element is nested too deeply";
        return false;
    }
    if (!lua_checkstack(L, 6)) {
        message = "out of stack space while encoding";
        return false;
    }
    lua_pushliteral(L, "name");
    // rawget skips metamethods, and only a string counts: a number given as the name is refused.
    bool named = lua_rawget(L, index) == LUA_TSTRING;
    std::string name;
    if (named) {
        // The name is copied before the pop, while the string is still on the stack.
        textOf(L, -1, name);
    }
    lua_pop(L, 1);
    if (!named) {
        message = "every element needs a 'name'";
        return false;
    }
    if (!isXmlName(name)) {
        message = "'" + name + "' is not a usable element name";
        return false;
    }
    mText += "<" + name;
    lua_pushliteral(L, "attr");
    // A missing attr, or one that is not a table, writes no attributes.
    bool attributes = lua_rawget(L, index) == LUA_TTABLE;
    bool written = !attributes || writeAttributes(L, lua_gettop(L), name, message);
    lua_pop(L, 1);
    if (!written) {
        return false;
    }
    // The border of the array part decides the children. With none, the tag closes itself:
    // {name="a", attr={x=1}} gives <a x="1"/>.
    lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, index));
    if (count == 0) {
        mText += "/>";
        return true;
    }
    mText += ">";
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, i);
        written = writeChild(L, name, depth, message);
        lua_pop(L, 1);
        if (!written) {
            return false;
        }
    }
    mText += "</" + name + ">";
    return true;
}

// The attributes of the table at index, sorted by name so that the same
// table always gives the same text.
bool XmlWriter::writeAttributes(lua_State* L, int index, const std::string& element, std::string& message) {
    std::vector<std::pair<std::string, std::string>> attributes;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        // Keys that are not strings, such as array entries, are skipped.
        if (lua_type(L, -2) == LUA_TSTRING) {
            attributes.emplace_back();
            textOf(L, -2, attributes.back().first);
            textOf(L, -1, attributes.back().second);
        }
        lua_pop(L, 1);
    }
    // Keys in a table are unique, so the sort orders by name: {b="2", a="1"} gives a="1" b="2".
    std::sort(attributes.begin(), attributes.end());
    for (const auto& attribute : attributes) {
        if (!isXmlName(attribute.first)) {
            message = "'" + attribute.first + "' is not a usable attribute name";
            return false;
        }
        if (hasForbiddenControl(attribute.second.data(), attribute.second.size())) {
            message = "the attribute '" + attribute.first + "' of <" + element +
                      "> holds a control character XML does not allow";
            return false;
        }
        mText += " " + attribute.first + "=\"";
        appendEscaped(attribute.second.data(), attribute.second.size(), true);
        mText += "\"";
    }
    return true;
}

// The child at the top of the stack: an element table, or text.
bool XmlWriter::writeChild(lua_State* L, const std::string& element, size_t depth, std::string& message) {
    if (lua_istable(L, -1)) {
        return writeElement(L, lua_gettop(L), depth + 1, message);
    }
    std::string text;
    // Booleans, functions and other values that are not text end the encoding, and the message
    // names their type.
    if (!textOf(L, -1, text)) {
        message =
            "a child of <" + element + "> is a " + luaL_typename(L, -1) + ", not an element or a string";
        return false;
    }
    if (hasForbiddenControl(text.data(), text.size())) {
        message = "the text in <" + element + "> holds a control character XML does not allow";
        return false;
    }
    appendEscaped(text.data(), text.size(), false);
    return true;
}

// Markup characters as entities; in attributes also the quotation mark and
// the white space that parsers would turn into spaces, and in both the
// carriage return that they would turn into a line feed.
void XmlWriter::appendEscaped(const char* text, size_t length, bool attribute) {
    for (const char* c = text; c != text + length; ++c) {
        // Single quotes stay as they are, since attribute values are always written in double
        // quotes; "a<b" becomes "a&lt;b".
        switch (*c) {
            case '&':
                mText += "&amp;";
                break;
            case '<':
                mText += "&lt;";
                break;
            case '>':
                mText += "&gt;";
                break;
            case '\r':
                mText += "&#13;";
                break;
            case '"':
                mText += attribute ? "&quot;" : "\"";
                break;
            case '\t':
                mText += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                mText += attribute ? "&#10;" : "\n";
                break;
            default:
                mText += *c;
        }
    }
}

}  // namespace vuk::xml
