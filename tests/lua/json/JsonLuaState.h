#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vuk/lua/json/Json.h"
#include "vuk/lua/json/JsonModule.h"

// A Lua state with the standard libraries and vuk.json, for the C++
// tests of vuk::json.
class JsonLuaState : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        vuk::json::install(L);
        luaL_requiref(L, "vuk.json", luaopen_vuk_json, 0);
        lua_pop(L, 1);
    }
    void TearDown() override { lua_close(L); }

    // Leaves the value of a Lua expression on the stack; json is vuk.json.
    void eval(const char* expression) {
        std::string chunk = std::string("local json = require('vuk.json') return ") + expression;
        ASSERT_EQ(luaL_dostring(L, chunk.c_str()), LUA_OK) << lua_tostring(L, -1);
    }

    lua_State* L = nullptr;
};
