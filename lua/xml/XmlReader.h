#pragma once

#include <cstddef>
#include <lua.hpp>
#include <rapidxml.hpp>
#include <string>
#include <vector>

namespace vuk::xml {

// The deepest element: the root has depth 0.
constexpr int kMaxDepth = 100;

// Parses XML text with rapidxml (closing tags checked against their start
// tags) after XmlScanner has looked it over, and builds the element tables
// of vuk.xml. rapidxml drops text that is only white space before a tag; the
// reader finds it again in the text, so that without trim every piece of
// character data is a child. Kept in a LuaBox: building tables may raise
// while the document is alive.
class XmlReader {
public:
    XmlReader() = default;
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // false, with message, when the text is no document or holds no element.
    // text must stay alive while the reader is used.
    bool parse(const char* text, size_t length, std::string& message);
    // Pushes the first top-level element; trim drops white-space text and
    // strips the rest. false, with message, when it is nested too deeply.
    bool push(lua_State* L, bool trim, std::string& message) const;

private:
    // Pushes the element table; end receives the offset just past the
    // element in the text.
    bool pushElement(lua_State* L, const rapidxml::xml_node<>* element, int depth, bool trim, size_t& end,
                     std::string& message) const;
    // Pushes the white space between from and to (comments and processing
    // instructions left out) as text children; returns where a closing tag
    // begins, or to.
    size_t pushGap(lua_State* L, size_t from, size_t to, lua_Integer& count) const;
    size_t offsetOf(const char* pointer) const { return static_cast<size_t>(pointer - mBuffer.data()); }
    // Just past the ">" of the tag that begins at start.
    size_t tagEnd(size_t start) const;

    // The text as given: rapidxml writes into its own copy.
    const char* mText = nullptr;
    size_t mLength = 0;
    std::vector<char> mBuffer;
    rapidxml::xml_document<> mDocument;
    const rapidxml::xml_node<>* mRoot = nullptr;
};

}  // namespace vuk::xml
