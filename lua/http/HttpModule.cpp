// vuk.http: HTTP/1.1 requests to servers on this machine. It never raises:
// every failure, misuse included, gives nil and a message.
#include "vuk/lua/http/HttpModule.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "HttpClient.h"
#include "vuk/lua/core/Helpers.h"
#include "vuk/lua/core/LuaBox.h"

namespace {

using vuk::LuaBox;
using vuk::http::HttpRequest;
using vuk::http::HttpResponse;

// What request keeps in a LuaBox while it reads Lua values or pushes results.
struct Exchange {
    HttpRequest request;
    HttpResponse response;
    std::string message;
};

std::string textAt(lua_State* L, int index) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return std::string(text, length);
}

// The number in field name of the table at 1, if it is one.
bool numberField(lua_State* L, const char* name, double& out) {
    lua_getfield(L, 1, name);
    bool present = lua_type(L, -1) == LUA_TNUMBER;
    if (present) {
        out = static_cast<double>(lua_tonumber(L, -1));
    }
    lua_pop(L, 1);
    return present;
}

// Reads the headers table at the top; false, with message, on a bad entry.
bool readHeaders(lua_State* L, HttpRequest& request, std::string& message) {
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        if (lua_type(L, -2) != LUA_TSTRING) {
            lua_pop(L, 2);
            message = "every header name must be a string";
            return false;
        }
        std::string name = textAt(L, -2);
        int type = lua_type(L, -1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            lua_pop(L, 2);
            message = "the value of the header '" + name + "' must be a string";
            return false;
        }
        request.headers.emplace_back(name, textAt(L, -1));
        lua_pop(L, 1);
    }
    return true;
}

// Fills the request from the table at 1; false, with message, on misuse.
bool readRequest(lua_State* L, HttpRequest& request, std::string& message) {
    if (!lua_istable(L, 1)) {
        message = std::string("vuk.http.request takes a table, not a ") + luaL_typename(L, 1);
        return false;
    }
    if (lua_getfield(L, 1, "url") != LUA_TSTRING) {
        message = "vuk.http.request needs a url";
        return false;
    }
    request.url = textAt(L, -1);
    int type = lua_getfield(L, 1, "method");
    if (type != LUA_TNIL && type != LUA_TSTRING) {
        message = std::string("the method must be a string, not a ") + luaL_typename(L, -1);
        return false;
    }
    if (type == LUA_TSTRING) {
        request.method = textAt(L, -1);
    }
    std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    type = lua_getfield(L, 1, "headers");
    if (type != LUA_TNIL && type != LUA_TTABLE) {
        message = std::string("the headers must be a table, not a ") + luaL_typename(L, -1);
        return false;
    }
    if (type == LUA_TTABLE && !readHeaders(L, request, message)) {
        return false;
    }
    if (lua_getfield(L, 1, "body") == LUA_TSTRING) {
        request.body = textAt(L, -1);
        request.hasBody = true;
    }
    // 0 is no waiting at all; NaN and negative times are mistakes.
    lua_getfield(L, 1, "timeout");
    if (!lua_isnil(L, -1) && !(numberField(L, "timeout", request.timeout) && request.timeout >= 0)) {
        message = "timeout must be a number of milliseconds (0 or more)";
        return false;
    }
    lua_getfield(L, 1, "bodyLimit");
    if (!lua_isnil(L, -1) && !(numberField(L, "bodyLimit", request.bodyLimit) && request.bodyLimit >= 0)) {
        message = "bodyLimit must be a number of bytes";
        return false;
    }
    return request.check(message);
}

void pushResponse(lua_State* L, const HttpResponse& response) {
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, response.status);
    lua_setfield(L, -2, "status");
    lua_pushlstring(L, response.reason.data(), response.reason.size());
    lua_setfield(L, -2, "reason");
    lua_pushlstring(L, response.body.data(), response.body.size());
    lua_setfield(L, -2, "body");
    lua_newtable(L);
    // A name that occurs again has its values joined with ", " in arrival order.
    for (const auto& header : response.headers) {
        lua_pushlstring(L, header.first.data(), header.first.size());
        lua_pushvalue(L, -1);
        bool again = lua_rawget(L, -3) == LUA_TSTRING;
        if (again) {
            lua_pushliteral(L, ", ");
        } else {
            lua_pop(L, 1);
        }
        lua_pushlstring(L, header.second.data(), header.second.size());
        if (again) {
            lua_concat(L, 3);
        }
        lua_rawset(L, -3);
    }
    lua_setfield(L, -2, "headers");
}

int request(lua_State* L) {
    lua_settop(L, 1);
    return vuk::guard(L, [&] {
        Exchange& exchange = LuaBox::push<Exchange>(L);
        if (!readRequest(L, exchange.request, exchange.message)) {
            return vuk::pushMessage(L, exchange.message);
        }
        vuk::http::HttpClient client(exchange.request);
        if (!client.perform(exchange.response, exchange.message)) {
            return vuk::pushMessage(L, exchange.message);
        }
        pushResponse(L, exchange.response);
        return 1;
    });
}

const luaL_Reg kHttpFunctions[] = {{"request", request}, {nullptr, nullptr}};

}  // namespace

extern "C" int luaopen_vuk_http(lua_State* L) {
    luaL_checkversion(L);
    luaL_newlib(L, kHttpFunctions);
    return 1;
}
