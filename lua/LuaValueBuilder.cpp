/*
 * Builds one Lua value on the stack from parse events. Scalars are pushed, open and close bracket
 * tables, and stored() moves each finished value into the innermost open table. The constructor
 * records the stack top as the base and pushes three helper values above it. finish leaves only
 * the result at base + 1, and drop restores the base. mLevels mirrors the nesting, with one entry
 * per open table and an element count for arrays.
 */
#include "LuaValueBuilder.h"

#include "Json.h"

#include <cstdint>

namespace vuk::json {
namespace {

// Slots above the base: the null value and the two marks.
enum Helper { kNull = 1, kArrayMark = 2, kObjectMark = 3 };

}  // namespace

LuaValueBuilder::LuaValueBuilder(lua_State* L, Error& error) : mL(L), mError(error), mBase(lua_gettop(L)) {
    pushNull(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "vuk.json.array");
    lua_getfield(L, LUA_REGISTRYINDEX, "vuk.json.object");
    mLevels.reserve(16);
}

// Expects exactly one finished value on top. It overwrites the null slot, and the two marks above
// that slot are cut away. For "[1,2]" the table sits at base + 4 and ends at base + 1.
void LuaValueBuilder::finish() {
    lua_replace(mL, mBase + 1);
    lua_settop(mL, mBase + 1);
}

void LuaValueBuilder::drop() {
    lua_settop(mL, mBase);
}

bool LuaValueBuilder::Null() {
    lua_pushvalue(mL, mBase + kNull);
    return stored();
}

bool LuaValueBuilder::Bool(bool b) {
    lua_pushboolean(mL, b);
    return stored();
}

bool LuaValueBuilder::Int(int i) {
    lua_pushinteger(mL, i);
    return stored();
}

bool LuaValueBuilder::Uint(unsigned u) {
    lua_pushinteger(mL, u);
    return stored();
}

bool LuaValueBuilder::Int64(int64_t i) {
    lua_pushinteger(mL, i);
    return stored();
}

bool LuaValueBuilder::Uint64(uint64_t u) {
    // Above the signed 64-bit range a number is a float.
    if (u > static_cast<uint64_t>(INT64_MAX)) {
        lua_pushnumber(mL, static_cast<lua_Number>(u));
    } else {
        lua_pushinteger(mL, static_cast<lua_Integer>(u));
    }
    return stored();
}

bool LuaValueBuilder::Double(double d) {
    lua_pushnumber(mL, d);
    return stored();
}

bool LuaValueBuilder::String(const char* s, rapidjson::SizeType length, bool) {
    lua_pushlstring(mL, s, length);
    return stored();
}

// A key is left on the stack without storing. The next value lands above it, and stored() then
// sets both with one rawset.
bool LuaValueBuilder::Key(const char* s, rapidjson::SizeType length, bool) {
    lua_pushlstring(mL, s, length);
    return true;
}

bool LuaValueBuilder::StartObject() {
    return open(false);
}

bool LuaValueBuilder::EndObject(rapidjson::SizeType) {
    return close();
}

bool LuaValueBuilder::StartArray() {
    return open(true);
}

bool LuaValueBuilder::EndArray(rapidjson::SizeType) {
    return close();
}

bool LuaValueBuilder::open(bool array) {
    // Room for the table, a key and a value at this level.
    if (!lua_checkstack(mL, 3)) return mError.set("%s", kDecodeStackMessage);
    lua_createtable(mL, 0, 0);
    // The mark from the helper slots becomes the new table's metatable, so arrays and objects
    // carry different metatables.
    lua_pushvalue(mL, mBase + (array ? kArrayMark : kObjectMark));
    lua_setmetatable(mL, -2);
    mLevels.push_back({array, 0});
    return true;
}

// Once the level is popped, the finished table is stored into its parent like any scalar, or stays
// on top when it was the outermost.
bool LuaValueBuilder::close() {
    mLevels.pop_back();
    return stored();
}

// Moves the value on top into the open array or object (under its key).
bool LuaValueBuilder::stored() {
    if (mLevels.empty()) return true;
    Level& level = mLevels.back();
    if (level.array) {
        // The table lies just under the value, and the count grows first, so elements go to 1, 2,
        // 3 in order.
        lua_rawseti(mL, -2, ++level.count);
    } else {
        // Table, key and value are at -3, -2 and -1. rawset pops the key and value and ignores any
        // metamethods of the marks.
        lua_rawset(mL, -3);
    }
    return true;
}

}  // namespace vuk::json
