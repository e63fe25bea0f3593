#include "LuaValueBuilder.h"

#include <cstdint>

#include "vuk/lua/json/Json.h"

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

void LuaValueBuilder::finish() {
    lua_replace(mL, mBase + 1);
    lua_settop(mL, mBase + 1);
}

void LuaValueBuilder::drop() { lua_settop(mL, mBase); }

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

bool LuaValueBuilder::Key(const char* s, rapidjson::SizeType length, bool) {
    lua_pushlstring(mL, s, length);
    return true;
}

bool LuaValueBuilder::StartObject() { return open(false); }

bool LuaValueBuilder::EndObject(rapidjson::SizeType) { return close(); }

bool LuaValueBuilder::StartArray() { return open(true); }

bool LuaValueBuilder::EndArray(rapidjson::SizeType) { return close(); }

bool LuaValueBuilder::open(bool array) {
    // Room for the pending values (a key and a value each), the table and one copy.
    if (!lua_checkstack(mL, 2 * kPendingLimit + 4)) {
        return mError.set("%s", kDecodeStackMessage);
    }
    mLevels.push_back({array, false, lua_gettop(mL), 0, 0});
    return true;
}

bool LuaValueBuilder::close() {
    flush(mLevels.back());
    mLevels.pop_back();
    return stored();
}

// Counts the value on top (after its key, in an object) for the open container.
bool LuaValueBuilder::stored() {
    if (mLevels.empty()) {
        return true;
    }
    Level& level = mLevels.back();
    if (++level.pending == kPendingLimit) {
        flush(level);
    }
    return true;
}

// Moves the pending values into the container's table, creating it first
// with room for them. Members are set in order, so a repeated key keeps its
// last value.
void LuaValueBuilder::flush(Level& level) {
    int table = level.base + 1;
    if (!level.created) {
        lua_createtable(mL, level.array ? level.pending : 0, level.array ? 0 : level.pending);
        lua_pushvalue(mL, mBase + (level.array ? kArrayMark : kObjectMark));
        lua_setmetatable(mL, -2);
        lua_insert(mL, table);
        level.created = true;
    }
    if (level.array) {
        // Elements leave from the top, the last one first.
        for (int i = level.pending; i > 0; --i) {
            lua_rawseti(mL, table, level.count + i);
        }
        level.count += level.pending;
    } else {
        int first = table + 1;
        for (int i = 0; i < level.pending; ++i) {
            lua_pushvalue(mL, first + 2 * i);
            lua_pushvalue(mL, first + 2 * i + 1);
            lua_rawset(mL, table);
        }
        lua_settop(mL, table);
    }
    level.pending = 0;
}

}  // namespace vuk::json
