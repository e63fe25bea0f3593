#pragma once

#include <rapidjson/reader.h>

#include <lua.hpp>
#include <vector>

#include "vuk/lua/json/JsonError.h"

namespace vuk::json {

// The null value, the two marks, the finished value and one spare.
constexpr int kBuilderSlots = 5;
// Members or elements gathered on the stack before they go into their table.
constexpr int kPendingLimit = 64;
constexpr const char* kDecodeStackMessage = "out of stack space while decoding";

// Builds the Lua form of a JSON value from rapidjson events (a reader or
// Value::Accept): null becomes the null userdata, arrays and objects become
// tables carrying their mark. The null value and the two marks are kept on the
// stack while building; finish() leaves only the value above the old top.
// Elements and members wait on the stack until their container ends (or
// kPendingLimit of them are there), so most tables are created at their final
// size instead of growing step by step.
class LuaValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LuaValueBuilder> {
public:
    // Needs room for kBuilderSlots values on the stack.
    LuaValueBuilder(lua_State* L, Error& error);

    // Replaces the helpers with the finished value; on failure drop() restores the old top.
    void finish();
    void drop();

    bool Null();
    bool Bool(bool b);
    bool Int(int i);
    bool Uint(unsigned u);
    bool Int64(int64_t i);
    bool Uint64(uint64_t u);
    bool Double(double d);
    bool String(const char* s, rapidjson::SizeType length, bool copy);
    bool Key(const char* s, rapidjson::SizeType length, bool copy);
    bool StartObject();
    bool EndObject(rapidjson::SizeType count);
    bool StartArray();
    bool EndArray(rapidjson::SizeType count);

private:
    struct Level {
        bool array;
        bool created;       // the table sits at base + 1, pending values above it
        int base;           // stack top when the container began
        int pending;        // elements or members waiting on the stack
        lua_Integer count;  // elements already in the table
    };

    bool open(bool array);
    bool close();
    bool stored();
    void flush(Level& level);

    lua_State* mL;
    Error& mError;
    int mBase;
    std::vector<Level> mLevels;
};

}  // namespace vuk::json
