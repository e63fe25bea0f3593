// The C++ side of schema validation, as the MCP server uses it.
#include <gtest/gtest.h>

#include <string>

#include "JsonLuaState.h"
#include "vuk/lua/json/JsonSchema.h"

namespace {

using vuk::json::Document;
using vuk::json::Error;
using vuk::json::JsonSchema;

Document parse(const std::string& text) {
    Document document;
    Error error;
    EXPECT_TRUE(vuk::json::toDocument(text.data(), text.size(), document, error)) << error.text();
    return document;
}

// Compiles a schema from its text. A refusal is a non-fatal failure, and the schema is returned in
// whatever state compile left it.
JsonSchema compiled(const std::string& text) {
    JsonSchema schema;
    Error error;
    EXPECT_TRUE(schema.compile(text.data(), text.size(), error)) << error.text();
    return schema;
}

TEST(JsonSchema, ValidatesValuesAndReportsWhereTheyFail) {
    JsonSchema schema;
    Error error;
    const std::string text = R"({"type":"object","properties":{"items":{"items":{"required":["name"]}}}})";
    // compile also accepts an already parsed Document, not only text.
    ASSERT_TRUE(schema.compile(parse(text), error)) << error.text();
    ASSERT_TRUE(schema.compiled());
    JsonSchema::Failure failure;
    EXPECT_TRUE(schema.validate(parse(R"({"items":[{"name":1}]})"), failure));
    // The second item, {}, has no name, so 'required' fails at value #/items/1 (index 1 of the
    // items array), and the schema location is the nested items schema under properties/items.
    EXPECT_FALSE(schema.validate(parse(R"({"items":[{"name":1},{}]})"), failure));
    EXPECT_EQ(failure.valueLocation, "#/items/1");
    EXPECT_EQ(failure.keyword, "required");
    EXPECT_EQ(failure.schemaLocation, "#/properties/items/items");
    // message() is built from the keyword and the schema location only; the value location stays
    // in valueLocation.
    EXPECT_EQ(failure.message(), "does not satisfy 'required' at schema #/properties/items/items");
    EXPECT_FALSE(schema.validate(parse("[]"), failure));
    EXPECT_EQ(failure.valueLocation, "#");
    EXPECT_EQ(failure.keyword, "type");
}

// A failed compile must leave the schema as it was: still compiled, still demanding a string.
TEST(JsonSchema, RefusedSchemaKeepsThePreviousOne) {
    JsonSchema schema = compiled(R"({"type":"string"})");
    Error error;
    const std::string bad = R"({"allOf":[true]})";
    EXPECT_FALSE(schema.compile(bad.data(), bad.size(), error));
    // The error names the keyword, its place in the schema and the path of the refused subschema,
    // #/allOf/0.
    EXPECT_STREQ(
        error.text(),
        "'allOf' at schema #: #/allOf/0 must be a schema object, not a boolean (boolean schemas belong to a "
        "later draft)");
    JsonSchema::Failure failure;
    EXPECT_TRUE(schema.validate(parse("\"x\""), failure));
    EXPECT_FALSE(schema.validate(parse("1"), failure));

    // A schema that never compiled stays uncompiled after a refusal, and the same object takes the
    // next two refusals.
    JsonSchema fresh;
    EXPECT_FALSE(fresh.compile(bad.data(), bad.size(), error));
    EXPECT_FALSE(fresh.compiled());
    const std::string notJson = "{";
    EXPECT_FALSE(fresh.compile(notJson.data(), notJson.size(), error));
    EXPECT_STREQ(error.text(), "Missing a name for object member. (at offset 1)");
    // 101 opening and 101 closing brackets nest one level past the 100-level limit, so the text is
    // refused with the depth error.
    std::string deep = std::string(101, '[') + std::string(101, ']');
    EXPECT_FALSE(fresh.compile(deep.data(), deep.size(), error));
    EXPECT_STREQ(error.text(), "nested too deeply (over 100 levels)");
}

// Strings are checked as UTF-8; bytes that are not (here at the very end, where
// rapidjson's engine would read past the string) count as U+FFFD.
TEST(JsonSchema, StringsThatAreNotUtf8) {
    // Each test string is x followed by bytes that count as one character, a NUL included, so it
    // has length 2 and matches ^x.$.
    JsonSchema schema = compiled(R"({"properties":{"a":{"maxLength":2,"pattern":"^x.$"}}})");
    JsonSchema::Failure failure;
    Document value(rapidjson::kObjectType);
    // The (data, length) constructor keeps the embedded NUL, where the C-string constructor would
    // stop at it.
    const std::string bytes[] = {"x\xE9", "x\xF0", std::string("x\0", 2)};
    for (const std::string& text : bytes) {
        vuk::json::Value string(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                                value.GetAllocator());
        value.RemoveAllMembers();
        value.AddMember("a", string, value.GetAllocator());
        EXPECT_TRUE(schema.validate(value, failure)) << failure.message();
    }
    // The two bytes count as two replacement characters, so with x the length is 3, over maxLength
    // 2.
    vuk::json::Value tooLong("x\xE9\xE9", value.GetAllocator());
    value["a"] = tooLong;
    EXPECT_FALSE(schema.validate(value, failure));
    EXPECT_EQ(failure.keyword, "maxLength");
}

// Values read from text, where members come in the text's order: draft-04
// equality ignores the order and compares numbers by value; values whose
// hashes meet are told apart.
TEST(JsonSchema, EqualityOfParsedValues) {
    struct Case {
        const char* schema;
        const char* value;
        bool valid;
    };
    // For uniqueItems, the first pair is equal despite member order and 1 against 1.0, and [0]
    // equals [-0.0]. 18446744073709551615 differs from its double, which rounds to 2^64, while
    // -9223372036854775808 is exactly -2^63 as a double, so that pair is a duplicate. An extra
    // null member makes two objects differ. In enum, array order counts, and swapped keys and
    // values do not match.
    const Case cases[] = {
        {R"({"uniqueItems":true})", R"([{"a":1,"b":[1,2]},{"b":[1.0,2],"a":1.0}])", false},
        {R"({"uniqueItems":true})", R"([{"a":"b"},{"b":"a"}])", true},
        {R"({"uniqueItems":true})", R"([[0],[-0.0],1])", false},
        {R"({"uniqueItems":true})", R"([1e300,1.5,1e300])", false},
        {R"({"uniqueItems":true})", R"([18446744073709551615,18446744073709551615.0])", true},
        {R"({"uniqueItems":true})", R"([9223372036854775807,-9223372036854775808,-9223372036854775808.0])",
         false},
        {R"({"uniqueItems":true})", R"([{"a":1},{"a":1,"b":null}])", true},
        {R"({"enum":[{"x":[1,{"y":true}],"z":"w"}]})", R"({"z":"w","x":[1.0,{"y":true}]})", true},
        {R"({"enum":[{"x":[1,{"y":true}],"z":"w"}]})", R"({"z":"w","x":[{"y":true},1]})", false},
        {R"({"enum":[{"x":"z"}]})", R"({"z":"x"})", false},
    };
    for (const Case& c : cases) {
        JsonSchema schema = compiled(c.schema);
        JsonSchema::Failure failure;
        EXPECT_EQ(schema.validate(parse(c.value), failure), c.valid) << c.schema << " with " << c.value;
    }
}

// An object with many members against another, equal or not, through the
// map of members larger objects are compared by.
TEST(JsonSchema, EqualityOfLargeObjects) {
    // Builds members k0..k99 in order and, by prepending each one to reversed, in reverse; after i
    // = 1, reversed is "k1":1,"k0":0.
    std::string members;
    std::string reversed;
    for (int i = 0; i < 100; ++i) {
        std::string member = "\"k" + std::to_string(i) + "\":" + std::to_string(i);
        members += (i ? "," : "") + member;
        reversed = member + (i ? "," : "") + reversed;
    }
    JsonSchema schema = compiled(R"({"uniqueItems":true})");
    JsonSchema::Failure failure;
    // The reversed object equals the first one, so the duplicate is reported at the second item,
    // #/1.
    EXPECT_FALSE(schema.validate(parse("[{" + members + "},{" + reversed + "}]"), failure));
    EXPECT_EQ(failure.valueLocation, "#/1");
    EXPECT_EQ(failure.keyword, "uniqueItems");
    // An extra member x makes the two objects differ, so the items are unique.
    EXPECT_TRUE(schema.validate(parse("[{" + members + "},{" + members + ",\"x\":0}]"), failure));
}

// A value built in C++ can be deeper than any vuk::json reads or writes; the
// check refuses it rather than recursing through it.
TEST(JsonSchema, ValueNestedTooDeeply) {
    // Through $ref every item is checked against the whole schema again, so checking follows the
    // value all the way down.
    JsonSchema schema = compiled(R"({"items":{"$ref":"#"}})");
    Document value(rapidjson::kArrayType);
    vuk::json::Value* inner = &value;
    // Each pass appends an empty array and descends into it, giving the root plus 150 nested
    // arrays.
    for (int i = 0; i < 150; ++i) {
        inner->PushBack(vuk::json::Value(rapidjson::kArrayType), value.GetAllocator());
        inner = &(*inner)[0];
    }
    JsonSchema::Failure failure;
    EXPECT_FALSE(schema.validate(value, failure));
    EXPECT_EQ(failure.keyword, "schema");
}

using JsonSchemaLua = JsonLuaState;

// validate on a Lua value returns a Verdict: Valid; Invalid, with the failing keyword in failure;
// or NotJson when the value cannot be encoded, with the reason in error.
TEST_F(JsonSchemaLua, LuaValuesAsWriteFeedsThem) {
    JsonSchema schema = compiled(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
    struct Case {
        const char* expression;
        JsonSchema::Verdict verdict;
        const char* detail;  // the failing keyword, or the error
    };
    // An empty table counts as an object, so {} passes. The Lua float 1.0 is not an integer for
    // 'type'. json.array() fails the root type, and a function cannot be encoded at all.
    const Case cases[] = {
        {"{n = 1}", JsonSchema::Verdict::Valid, ""},
        {"{}", JsonSchema::Verdict::Valid, ""},
        {"{n = 1.0}", JsonSchema::Verdict::Invalid, "type"},
        {"json.array()", JsonSchema::Verdict::Invalid, "type"},
        {"{n = print}", JsonSchema::Verdict::NotJson, "cannot encode a function"},
    };
    for (const Case& c : cases) {
        eval(c.expression);
        int top = lua_gettop(L);
        JsonSchema::Failure failure;
        Error error;
        EXPECT_EQ(schema.validate(L, -1, failure, error), c.verdict) << c.expression;
        // validate must leave the Lua stack as it found it.
        EXPECT_EQ(lua_gettop(L), top) << c.expression;
        // The detail comes from error for NotJson and from failure otherwise; Valid cases have no
        // detail to check.
        std::string detail = c.verdict == JsonSchema::Verdict::NotJson ? error.text() : failure.keyword;
        if (c.verdict != JsonSchema::Verdict::Valid) {
            EXPECT_EQ(detail, c.detail) << c.expression;
        }
        lua_settop(L, 0);
    }
}

}  // namespace
