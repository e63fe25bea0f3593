// vuk.xml: XML text to element tables and back.
#include "vuk/lua/xml/XmlModule.h"

#include <string>

#include "XmlReader.h"
#include "XmlWriter.h"
#include "vuk/lua/core/Helpers.h"
#include "vuk/lua/core/LuaBox.h"

namespace {

using vuk::LuaBox;

// Reader and error text are boxed together, so the message lives as long as the reader that wrote
// it.
struct Parsing {
    vuk::xml::XmlReader reader;
    std::string message;
};

struct Encoding {
    vuk::xml::XmlWriter writer;
    std::string message;
};

int parse(lua_State* L) {
    size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    // Options other than a table are ignored; of a table, only the truth of its "trim" field is
    // read.
    bool trim = false;
    if (lua_istable(L, 2)) {
        lua_getfield(L, 2, "trim");
        trim = lua_toboolean(L, -1);
    }
    // Drops the options and the trim value, so the box lands at index 2 while the text at index 1,
    // which the reader points into, stays on the stack.
    lua_settop(L, 1);
    return vuk::guard(L, [&] {
        Parsing& parsing = LuaBox::push<Parsing>(L);
        if (!parsing.reader.parse(text, length, parsing.message) ||
            !parsing.reader.push(L, trim, parsing.message)) {
            return vuk::pushMessage(L, parsing.message);
        }
        return 1;
    });
}

int encode(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // Extra arguments are dropped, so the table stays at index 1 and the box goes to index 2.
    lua_settop(L, 1);
    return vuk::guard(L, [&] {
        Encoding& encoding = LuaBox::push<Encoding>(L);
        if (!encoding.writer.write(L, 1, encoding.message)) {
            return vuk::pushMessage(L, encoding.message);
        }
        lua_pushlstring(L, encoding.writer.text().data(), encoding.writer.text().size());
        return 1;
    });
}

const luaL_Reg kXmlFunctions[] = {{"encode", encode}, {"parse", parse}, {nullptr, nullptr}};

}  // namespace

extern "C" int luaopen_vuk_xml(lua_State* L) {
    luaL_checkversion(L);
    luaL_newlib(L, kXmlFunctions);
    return 1;
}
