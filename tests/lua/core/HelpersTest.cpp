/*
 * Tests the vuk Lua helper functions: error results pushed as nil, message and code; string
 * checking of path arguments; byte-for-byte path conversion; the executable's directory; the
 * choice of temporary directory from the environment; and the monotonic clock and sleep. The
 * LuaState fixture gives each test a fresh lua_State and closes it afterwards. The
 * TemporaryDirectory fixture unsets TMPDIR, TMP and TEMP before each test and puts back the saved
 * values afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vuk/lua/core/Helpers.h"

namespace {

class LuaState : public ::testing::Test {
protected:
    void SetUp() override { L = luaL_newstate(); }
    void TearDown() override { lua_close(L); }
    lua_State* L = nullptr;
};

// Runs fn on the state in protected mode; returns the error message, or "" when it succeeded.
std::string protectedCall(lua_State* L, lua_CFunction fn, const char* argument) {
    lua_pushcfunction(L, fn);
    if (argument) {
        lua_pushstring(L, argument);
    } else {
        lua_pushnil(L);
    }
    // On success the result is prefixed with "ok:", which tells it apart from an error message.
    if (lua_pcall(L, 1, 1, 0) == LUA_OK) {
        std::string result = lua_tostring(L, -1);
        lua_pop(L, 1);
        return "ok:" + result;
    }
    std::string message = lua_tostring(L, -1);
    lua_pop(L, 1);
    return message;
}

int checkPathOfFirst(lua_State* L) {
    std::string copy;
    std::filesystem::path path = vuk::checkPath(L, 1, &copy);
    // Joining the returned path and the copied string with '|' lets one result string check both
    // outputs.
    lua_pushstring(L, (vuk::fromPath(path) + "|" + copy).c_str());
    return 1;
}

TEST_F(LuaState, PushErrorWithAndWithoutContext) {
    // Three values are pushed: nil, then "path: message", then the code as a Lua integer.
    ASSERT_EQ(vuk::pushError(L, "/a/b", 5, "broken"), 3);
    EXPECT_TRUE(lua_isnil(L, -3));
    EXPECT_STREQ(lua_tostring(L, -2), "/a/b: broken");
    EXPECT_EQ(lua_tointeger(L, -1), 5);
    EXPECT_TRUE(lua_isinteger(L, -1));
    lua_settop(L, 0);
    // With an empty path the message stands alone, with no ": " prefix.
    vuk::pushError(L, "", 7, "plain");
    EXPECT_STREQ(lua_tostring(L, -2), "plain");
}

TEST_F(LuaState, PushErrnoUsesTheSystemText) {
    ASSERT_EQ(vuk::pushErrno(L, "/nonexistent", ENOENT), 3);
    EXPECT_EQ(std::string(lua_tostring(L, -2)), std::string("/nonexistent: ") + std::strerror(ENOENT));
    EXPECT_EQ(lua_tointeger(L, -1), ENOENT);
}

TEST_F(LuaState, PushMessage) {
    ASSERT_EQ(vuk::pushMessage(L, "no home directory in the environment"), 2);
    EXPECT_TRUE(lua_isnil(L, -2));
    EXPECT_STREQ(lua_tostring(L, -1), "no home directory in the environment");
}

TEST_F(LuaState, CheckPathTakesStringsOnly) {
    EXPECT_EQ(protectedCall(L, checkPathOfFirst, "/tmp/x y"), "ok:/tmp/x y|/tmp/x y");
    // A nil argument is rejected with Lua's standard "bad argument #1" error.
    EXPECT_NE(protectedCall(L, checkPathOfFirst, nullptr).find("bad argument #1"), std::string::npos);
    lua_pushcfunction(L, checkPathOfFirst);
    // The explicit length puts a zero byte right after "a", and checkPath rejects that instead of
    // cutting the string short. The function is called without a name, so the error message shows
    // '?'.
    lua_pushlstring(L, "a\0/../../b", 9);
    ASSERT_NE(lua_pcall(L, 1, 1, 0), LUA_OK);
    EXPECT_STREQ(lua_tostring(L, -1), "bad argument #1 to '?' (contains a zero byte)");
}

TEST(Paths, BytesPassUnchanged) {
    const std::string bytes("dir/\xff\xfe name", 12);
    // Bytes that are not valid UTF-8 must survive both toPath overloads unchanged.
    EXPECT_EQ(vuk::fromPath(vuk::toPath(bytes)), bytes);
    EXPECT_EQ(vuk::fromPath(vuk::toPath(bytes.data(), bytes.size())), bytes);
    EXPECT_TRUE(vuk::isSeparator('/'));
    EXPECT_FALSE(vuk::isSeparator('\\'));
}

TEST(Directories, ExecutableDirectoryIsThisTestsDirectory) {
    std::string directory = vuk::executableDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(directory.front(), '/');
    EXPECT_NE(directory.back(), '/');
    // The directory is absolute, has no trailing slash, and is the canonical parent of
    // /proc/self/exe.
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").parent_path().string(), directory);
}

class TemporaryDirectory : public ::testing::Test {
protected:
    // Every case starts with all three variables unset.
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            mSaved.push_back(value ? value : nullptr);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < mSaved.size(); ++i) {
            if (mSaved[i]) {
                setenv(kNames[i], mSaved[i], 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
    }
    static constexpr const char* kNames[] = {"TMPDIR", "TMP", "TEMP"};
    std::vector<const char*> mSaved;
};

TEST_F(TemporaryDirectory, FirstNonEmptyVariableWithoutTrailingSlashes) {
    struct Case {
        const char* tmpdir;
        const char* tmp;
        const char* temp;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "/tmp"}, {"", "/var/tmp///", nullptr, "/var/tmp"},
        {"/a/", "/b", "/c", "/a"},           {nullptr, nullptr, "/c//", "/c"},
        {"/", nullptr, nullptr, "/"},        {"", "", "", "/tmp"},
    };
    for (const Case& c : cases) {
        const char* values[] = {c.tmpdir, c.tmp, c.temp};
        for (size_t i = 0; i < 3; ++i) {
            if (values[i]) {
                setenv(kNames[i], values[i], 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
        EXPECT_EQ(vuk::temporaryDirectory(), c.expected) << c.expected;
    }
}

TEST(Clock, MonotonicAndSleep) {
    double start = vuk::monotonicMilliseconds();
    vuk::sleepMilliseconds(0);
    // A zero or negative duration must return instead of failing, so only the 1200 ms sleep adds
    // to the measured time.
    vuk::sleepMilliseconds(-5);
    vuk::sleepMilliseconds(1200);
    double slept = vuk::monotonicMilliseconds() - start;
    // Only a lower bound: a loaded machine may sleep longer.
    EXPECT_GE(slept, 1200.0);
    // The clock must not go backwards between the two readings.
    EXPECT_GE(vuk::monotonicMilliseconds(), start + slept);
}

}  // namespace
