/*
 * Turns XML text into nested Lua tables. parse runs XmlScanner with room for kMaxDepth + 1 open
 * elements, copies the text into a zero-terminated buffer that rapidxml parses in place, and keeps
 * the first element node as mRoot; push may only follow a successful parse. pushElement walks
 * rapidxml's tree from there and builds name, attr and numbered children, while carrying an offset
 * into the original text. Because the buffer is a byte-for-byte copy, offsetOf turns rapidxml's
 * pointers into those offsets, which tagEnd and pushGap use to recover the white space rapidxml
 * dropped.
 */
#include "XmlReader.h"

#include <cstring>

#include "XmlScanner.h"

namespace vuk::xml {
namespace {

constexpr int kParseFlags = rapidxml::parse_validate_closing_tags;
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool XmlReader::parse(const char* text, size_t length, std::string& message) {
    // The root is depth 0, so kMaxDepth + 1 open elements is the deepest the reader will build.
    if (!XmlScanner(text, length, kMaxDepth + 1).scan(message)) {
        return false;
    }
    mText = text;
    mLength = length;
    mBuffer.assign(text, text + length);
    // The scanner refused zero bytes, so this terminator is the only one, and offsets in mBuffer
    // match offsets in mText.
    mBuffer.push_back('\0');
    try {
        mDocument.parse<kParseFlags>(mBuffer.data());
    } catch (const rapidxml::parse_error& error) {
        long offset = error.where<char>() ? error.where<char>() - mBuffer.data() : 0;
        message = std::string(error.what()) + " (at offset " + std::to_string(offset) + ")";
        return false;
    }
    for (const rapidxml::xml_node<>* node = mDocument.first_node(); node; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element) {
            mRoot = node;
            return true;
        }
    }
    message = "the document has no element";
    return false;
}

bool XmlReader::push(lua_State* L, bool trim, std::string& message) const {
    size_t end = 0;
    return pushElement(L, mRoot, 0, trim, end, message);
}

// A '>' inside quotes does not end the tag: for <a b=">"> scanned from 0, the quoted '>' at 6 is
// passed over and 9 is returned. A tag that never closes gives mLength.
size_t XmlReader::tagEnd(size_t start) const {
    char quote = '\0';
    for (size_t i = start + 1; i < mLength; ++i) {
        char c = mText[i];
        if (quote) {
            quote = c == quote ? '\0' : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return mLength;
}

// flush pushes the run since the last skip as the next numbered child. Comments and processing
// instructions split the run, so " <!--x--> " gives the two children " " and " ". The loop stops
// at the first other '<'.
size_t XmlReader::pushGap(lua_State* L, size_t from, size_t to, lua_Integer& count) const {
    size_t run = from;
    auto flush = [&](size_t at) {
        if (at > run) {
            lua_pushlstring(L, mText + run, at - run);
            lua_rawseti(L, -2, ++count);
        }
    };
    size_t i = from;
    while (i < to) {
        const char* rest = mText + i;
        const char* close = nullptr;
        if (std::strncmp(rest, "<!--", 4) == 0) {
            close = "-->";
        } else if (std::strncmp(rest, "<?", 2) == 0) {
            close = "?>";
        } else if (*rest == '<') {
            break;
        }
        if (!close) {
            ++i;
            continue;
        }
        flush(i);
        const char* found = static_cast<const char*>(memmem(rest, to - i, close, std::strlen(close)));
        i = found ? static_cast<size_t>(found - mText) + std::strlen(close) : to;
        run = i;
    }
    flush(i);
    return i;
}

bool XmlReader::pushElement(lua_State* L, const rapidxml::xml_node<>* element, int depth, bool trim,
                            size_t& end, std::string& message) const {
    // Six slots cover the tables and strings this level pushes at once; running out of stack is
    // reported as nesting too deep.
    if (depth > kMaxDepth || !lua_checkstack(L, 6)) {
        message = "the document is nested too deeply";
        return false;
    }
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, element->name(), element->name_size());
    lua_setfield(L, -2, "name");
    lua_newtable(L);
    for (auto* attribute = element->first_attribute(); attribute; attribute = attribute->next_attribute()) {
        lua_pushlstring(L, attribute->name(), attribute->name_size());
        lua_pushlstring(L, attribute->value(), attribute->value_size());
        lua_rawset(L, -3);
    }
    lua_setfield(L, -2, "attr");
    // Offsets in the text: where the element's content begins, then where
    // each child begins and ends.
    size_t position = tagEnd(offsetOf(element->name()) - 1);
    // position is just past the start tag's '>', found from the '<' one byte before the name;
    // position - 2 is the byte before '>', a '/' for <a/>.
    bool empty = mText[position - 2] == '/';
    lua_Integer count = 0;
    for (const rapidxml::xml_node<>* child = element->first_node(); child; child = child->next_sibling()) {
        bool data = child->type() == rapidxml::node_data;
        bool cdata = child->type() == rapidxml::node_cdata;
        if (!data && !cdata && child->type() != rapidxml::node_element) {
            continue;
        }
        // A CDATA value begins after the 9 bytes of "<![CDATA[", and an element name one byte
        // after its '<'.
        size_t start = data    ? offsetOf(child->value())
                       : cdata ? offsetOf(child->value()) - 9
                               : offsetOf(child->name()) - 1;
        if (!trim) {
            pushGap(L, position, start, count);
        }
        if (!data && !cdata) {
            if (!pushElement(L, child, depth + 1, trim, position, message)) {
                return false;
            }
            lua_rawseti(L, -2, ++count);
            continue;
        }
        // Character data ends at the next '<'. CDATA ends at "]]>", and position moves past those
        // 3 bytes.
        const char* close = static_cast<const char*>(
            memmem(mText + start, mLength - start, data ? "<" : "]]>", data ? 1 : 3));
        position = close ? static_cast<size_t>(close - mText) + (data ? 0 : 3) : mLength;
        const char* text = child->value();
        size_t size = child->value_size();
        if (trim) {
            // With trim, " a b \n" becomes "a b", and text that is all white space is dropped.
            while (size > 0 && isWhiteSpace(*text)) {
                ++text, --size;
            }
            while (size > 0 && isWhiteSpace(text[size - 1])) {
                --size;
            }
            if (size == 0) {
                continue;
            }
        }
        lua_pushlstring(L, text, size);
        lua_rawseti(L, -2, ++count);
    }
    // What is left up to the closing tag, and the closing tag itself.
    end = empty ? position : tagEnd(trim ? position : pushGap(L, position, mLength, count));
    return true;
}

}  // namespace vuk::xml
