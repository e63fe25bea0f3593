/*
 * Tests Message, which scans one JSON-RPC line into a Status and the facts that route it (id,
 * method, version, and whether it carries a result or error), and gives members after parse.
 * RequestId keeps the id three ways: its kind, its JSON as written, and a key with an n: or s:
 * prefix. The cases show the id is still found when the line is too deep, has trailing bytes or
 * holds numbers beyond double range.
 */
#include <gtest/gtest.h>

#include <string>

#include "Message.h"

namespace {

using vuk::mcp::Message;
using vuk::mcp::RequestId;
using Status = Message::Status;
using Kind = RequestId::Kind;

struct Case {
    std::string line;
    Status status;
    Kind kind;
    std::string json;  // the id as written back
    std::string key;
};

// nested(2) is [[]].
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(MessageTest, ParsesLinesAndKeepsIdsAsTheyCame) {
    // Numbers keep their text in json but are keyed by value: 1E2 gives n:100.0 and a 30-digit
    // integer gives n:1.2345678901234568e29, while -9223372036854775808 fits int64 and stays
    // exact. String keys are unescaped. Only a top-level id counts, and the first of two wins.
    // null gives Null and other types Invalid, both with no key. A leading BOM is skipped. Params
    // nested 99 arrays deep pass, and 100 deep give TooDeep.
    const Case cases[] = {
        {R"({"id":7.9,"method":"x"})", Status::Ok, Kind::Number, "7.9", "n:7.9"},
        {R"({"id":7,"method":"x"})", Status::Ok, Kind::Number, "7", "n:7"},
        {R"({"id": 1E2 ,"method":"x"})", Status::Ok, Kind::Number, "1E2", "n:100.0"},
        {R"({"id":123456789012345678901234567890})", Status::Ok, Kind::Number,
         "123456789012345678901234567890", "n:1.2345678901234568e29"},
        {R"({"id":-9223372036854775808})", Status::Ok, Kind::Number, "-9223372036854775808",
         "n:-9223372036854775808"},
        {R"({"id":"7"})", Status::Ok, Kind::String, "\"7\"", "s:7"},
        {R"({"id":"a\"b"})", Status::Ok, Kind::String, "\"a\\\"b\"", "s:a\"b"},
        {R"({"method":"x","params":{"id":5}})", Status::Ok, Kind::Absent, "null", ""},
        {R"({"id":1,"id":2})", Status::Ok, Kind::Number, "1", "n:1"},
        {R"({"id":null})", Status::Ok, Kind::Null, "null", ""},
        {R"({"id":true})", Status::Ok, Kind::Invalid, "null", ""},
        {R"({"id":{"a":1}})", Status::Ok, Kind::Invalid, "null", ""},
        {"\xEF\xBB\xBF{\"id\":1}", Status::Ok, Kind::Number, "1", "n:1"},
        {"{\"id\":3,\"params\":" + nested(99) + "}", Status::Ok, Kind::Number, "3", "n:3"},
        {"{\"id\":3,\"params\":" + nested(100) + "}", Status::TooDeep, Kind::Number, "3", "n:3"},
        {"{\"id\":\"deep\",\"params\":" + nested(1000000) + "}", Status::TooDeep, Kind::String, "\"deep\"",
         "s:deep"},
        {nested(1000000), Status::TooDeep, Kind::Absent, "null", ""},
        {"[]", Status::Batch, Kind::Absent, "null", ""},
        {"\"text\"", Status::NotObject, Kind::Absent, "null", ""},
        {"{\"id\":1}x", Status::NotJson, Kind::Number, "1", "n:1"},
        {std::string("{\"id\":1}\0x", 10), Status::NotJson, Kind::Number, "1", "n:1"},
        {"{\"id\":1", Status::NotJson, Kind::Number, "1", "n:1"},
        {"1e400", Status::OutOfRange, Kind::Absent, "null", ""},
        // The id is found on both sides of numbers beyond double range, unless it is one.
        {R"({"id":8,"params":{"a":1e400}})", Status::OutOfRange, Kind::Number, "8", "n:8"},
        {R"({"params":[1e400,-2E+999],"id":"late"})", Status::OutOfRange, Kind::String, "\"late\"", "s:late"},
        {R"({"id":1e400,"method":"x"})", Status::OutOfRange, Kind::Absent, "null", ""},
    };
    for (const Case& c : cases) {
        Message message(c.line);
        EXPECT_EQ(message.scan(), c.status) << c.line.substr(0, 60);
        EXPECT_EQ(message.id().kind(), c.kind) << c.line.substr(0, 60);
        EXPECT_EQ(message.id().json(), c.json) << c.line.substr(0, 60);
        EXPECT_EQ(message.id().key(), c.key) << c.line.substr(0, 60);
    }
}

TEST(MessageTest, GivesMethodAndMembers) {
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})";
    Message message(line);
    ASSERT_EQ(message.scan(), Status::Ok);
    EXPECT_STREQ(message.method(), "tools/call");
    EXPECT_TRUE(message.isVersion2());
    EXPECT_FALSE(message.hasResultOrError());
    // parse() is called before member() is used; method() and isVersion2() already answered after
    // scan().
    message.parse();
    ASSERT_NE(message.member("params"), nullptr);
    EXPECT_STREQ((*message.member("params"))["name"].GetString(), "a");
    // An absent member gives nullptr.
    EXPECT_EQ(message.member("result"), nullptr);
}

TEST(MessageTest, ScanTellsWhatRoutesTheMessage) {
    struct Route {
        std::string line;
        bool hasMethod;
        const char* method;
        bool version2;
        bool outcome;
    };
    // A method that is not a string still counts for hasMethod but gives no method text. Only the
    // string "2.0" makes isVersion2 true, and a method or result inside params does not count.
    const Route routes[] = {
        {R"({"jsonrpc":"2.0","id":"vuk-1","method":5})", true, nullptr, true, false},
        {R"({"jsonrpc":"2.0","id":1,"method":null})", true, nullptr, true, false},
        {R"({"jsonrpc":"2.0","id":1})", false, nullptr, true, false},
        {R"({"jsonrpc":"2.0","id":1,"error":{}})", false, nullptr, true, true},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", true, "ping", false, false},
        {R"({"jsonrpc":2,"id":1,"method":"ping","params":{"method":"x","result":1}})", true, "ping", false,
         false},
    };
    for (const Route& r : routes) {
        Message message(r.line);
        ASSERT_EQ(message.scan(), Status::Ok) << r.line;
        EXPECT_EQ(message.hasMethod(), r.hasMethod) << r.line;
        EXPECT_EQ(message.method() ? std::string(message.method()) : "", r.method ? r.method : "") << r.line;
        EXPECT_EQ(message.isVersion2(), r.version2) << r.line;
        EXPECT_EQ(message.hasResultOrError(), r.outcome) << r.line;
    }
}

}  // namespace
