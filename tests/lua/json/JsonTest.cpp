// The C++ side of vuk::json that the schema validation and the MCP server use.
#include <gtest/gtest.h>

#include <string>

#include "JsonLuaState.h"
#include "vuk/lua/json/Json.h"

namespace {

using vuk::json::Error;

// Adds compact(), which encodes the Lua value at index to JSON text with the third argument false;
// the expected text in WriteFeedsAnyHandler shows it carries no whitespace.
class JsonState : public JsonLuaState {
protected:
    std::string compact(int index) {
        std::string text;
        Error error;
        EXPECT_TRUE(vuk::json::encode(L, index, false, text, error)) << error.text();
        return text;
    }
};

// Wraps inner in the given number of brackets on each side; nested(2, "1") is [[1]].
std::string nested(int levels, const char* inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonError, EmptyMessageBecomesConversionFailed) {
    Error error;
    EXPECT_TRUE(error.empty());
    // set returns false, and an empty formatted message is replaced by "conversion failed".
    EXPECT_FALSE(error.set("%s", ""));
    EXPECT_STREQ(error.text(), "conversion failed");
    // A 400-character message is cut to its first 255 characters.
    error.set("%s", std::string(400, 'x').c_str());
    EXPECT_EQ(std::string(error.text()), std::string(255, 'x'));
}

TEST_F(JsonState, ToDocumentParsesStringsAndConvertsOtherValues) {
    vuk::json::Document document;
    Error error;
    // A Lua string is parsed as JSON text, so 1 becomes an int and 2.5 a double.
    lua_pushliteral(L, "{\"a\":[1,2.5]}");
    ASSERT_TRUE(vuk::json::toDocument(L, -1, document, error)) << error.text();
    EXPECT_EQ(document["a"][0].GetInt(), 1);
    EXPECT_TRUE(document["a"][1].IsDouble());

    // A table is converted value by value instead. A string inside it stays a string and is not
    // parsed, Lua integers become int64, and json.null becomes null.
    eval("{a = {1, 2.5}, s = '{\"x\":1}', n = json.null}");
    ASSERT_TRUE(vuk::json::toDocument(L, -1, document, error)) << error.text();
    EXPECT_TRUE(document["a"][0].IsInt64());
    EXPECT_TRUE(document["a"][1].IsDouble());
    EXPECT_STREQ(document["s"].GetString(), "{\"x\":1}");
    EXPECT_TRUE(document["n"].IsNull());
    // The Lua float 1.0 stays a double, not an integer.
    eval("1.0");
    ASSERT_TRUE(vuk::json::toDocument(L, -1, document, error));
    EXPECT_TRUE(document.IsDouble());
}

TEST_F(JsonState, ToDocumentErrors) {
    struct Case {
        const char* expression;
        const char* message;
    };
    // '[1]\0' is a Lua string with a NUL after [1], so parsing stops with trailing content at
    // offset 3; 200 brackets pass the 100-level limit.
    const Case cases[] = {
        {"'{'", "Missing a name for object member. (at offset 1)"},
        {"'[1]\\0'", "The document root must not be followed by other values. (at offset 3)"},
        {"string.rep('[', 200)", "nested too deeply (over 100 levels)"},
        {"{f = print}", "cannot encode a function"},
        {"{[true] = 1}", "cannot use a boolean as an object key"},
    };
    for (const Case& c : cases) {
        vuk::json::Document document;
        Error error;
        eval(c.expression);
        EXPECT_FALSE(vuk::json::toDocument(L, -1, document, error)) << c.expression;
        EXPECT_STREQ(error.text(), c.message) << c.expression;
        lua_settop(L, 0);
    }
}

TEST_F(JsonState, PushMapsLikeDecode) {
    vuk::json::Document document;
    // Parsed with full precision. 9223372036854775807 fits int64 and arrives as a Lua integer; one
    // more does not fit and arrives as a float, as does 1.0.
    document.Parse<rapidjson::kParseFullPrecisionFlag>(
        "{\"i\":9223372036854775807,\"u\":9223372036854775808,\"f\":1.0,\"n\":null,\"a\":[true,\"s\"]}");
    ASSERT_FALSE(document.HasParseError());
    int top = lua_gettop(L);
    vuk::json::push(L, document);
    ASSERT_EQ(lua_gettop(L), top + 1);
    lua_setglobal(L, "pushed");
    // Decoded objects carry the same metatable as json.object().
    ASSERT_EQ(luaL_dostring(L,
                            "local json = require('vuk.json') return math.type(pushed.i) == 'integer' and "
                            "math.type(pushed.u) == 'float' and math.type(pushed.f) == 'float' and "
                            "pushed.n == json.null and json.encode(pushed.a) == '[true,\"s\"]' and "
                            "getmetatable(pushed) == getmetatable(json.object())"),
              LUA_OK);
    EXPECT_TRUE(lua_toboolean(L, -1));
}

TEST_F(JsonState, PushOfAValueTooDeepGivesNil) {
    vuk::json::Document document;
    // 101 levels is one past the limit; push still adds exactly one slot, holding nil.
    document.Parse(nested(101, "").c_str());
    ASSERT_FALSE(document.HasParseError());
    int top = lua_gettop(L);
    vuk::json::push(L, document);
    ASSERT_EQ(lua_gettop(L), top + 1);
    EXPECT_TRUE(lua_isnil(L, -1));
}

TEST_F(JsonState, WriteFeedsAnyHandler) {
    eval("{b = {1, 'x', json.null, false, 0.5}}");
    vuk::json::Document document;
    Error error;
    // Document::Populate calls the generator with the document as its SAX handler, so write
    // streams the Lua value straight into it.
    auto generate = [&](vuk::json::Document& handler) { return vuk::json::write(L, -1, handler, error, 0); };
    document.Populate(generate);
    ASSERT_TRUE(document.IsObject()) << error.text();
    EXPECT_EQ(document["b"].Size(), 5u);
    EXPECT_EQ(compact(-1), "{\"b\":[1,\"x\",null,false,0.5]}");
}

TEST_F(JsonState, KindOfTables) {
    struct Case {
        const char* expression;
        vuk::json::Kind kind;
    };
    // Consecutive positive integer keys make an array, even with a hole, but leading holes as in
    // {nil, nil, nil, 4}, a key [0], a string key or a lone far key such as [1000] make an object.
    // {} is an object, and json.array() and json.object() set the kind even for {1}.
    const Case cases[] = {
        {"{}", vuk::json::Kind::Object},
        {"{1, 2}", vuk::json::Kind::Array},
        {"{1, nil, 3}", vuk::json::Kind::Array},
        {"{nil, nil, 3, 4}", vuk::json::Kind::Array},
        {"{nil, nil, nil, 4}", vuk::json::Kind::Object},
        {"{[1000] = 1}", vuk::json::Kind::Object},
        {"{[0] = 1, 2}", vuk::json::Kind::Object},
        {"{1, x = 2}", vuk::json::Kind::Object},
        {"json.array()", vuk::json::Kind::Array},
        {"json.object({1})", vuk::json::Kind::Object},
    };
    for (const Case& c : cases) {
        eval(c.expression);
        EXPECT_EQ(vuk::json::kindOf(L, -1), c.kind) << c.expression;
        lua_settop(L, 0);
    }
}

TEST(JsonPointer, Stringify) {
    struct Case {
        const char* pointer;
        const char* text;
    };
    // Stringify prefixes # and keeps the ~0 and ~1 escapes and the space as written, with no URI
    // encoding.
    const Case cases[] = {
        {"", "#"},         {"/a/b", "#/a/b"}, {"/items/2", "#/items/2"}, {"/a~1b/c~0d", "#/a~1b/c~0d"},
        {"/x y", "#/x y"},
    };
    for (const Case& c : cases) {
        vuk::json::Pointer pointer(c.pointer);
        ASSERT_TRUE(pointer.IsValid()) << c.pointer;
        EXPECT_EQ(vuk::json::stringifyPointer(pointer), c.text);
    }
}

TEST(JsonDepth, CountsLevelsUpToTheLimit) {
    struct Case {
        std::string text;
        int limit;
        int depth;
    };
    // Every value, scalars included, is a level: {"a":[1,[2]]} is object, array, array and 2, so
    // depth 4. Above the limit the count stops at limit + 1, so 300 levels give 101 and a limit of
    // 0 gives 1.
    const Case cases[] = {
        {"1", 100, 1},
        {"[]", 100, 1},
        {"{\"a\":[1,[2]]}", 100, 4},
        {nested(99, "1"), 100, 100},
        {nested(100, "1"), 100, 101},
        {nested(100, ""), 100, 100},
        {nested(300, ""), 100, 101},
        {"[[1]]", 0, 1},
    };
    for (const Case& c : cases) {
        vuk::json::Document document;
        document.Parse(c.text.c_str());
        ASSERT_FALSE(document.HasParseError());
        EXPECT_EQ(vuk::json::depth(document, c.limit), c.depth) << c.text.substr(0, 10);
    }
}

}  // namespace
