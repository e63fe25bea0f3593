#include "vuk/lua/json/Json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "LuaValueBuilder.h"
#include "vuk/lua/core/LuaBox.h"

namespace vuk::json {
namespace {

constexpr const char* kNullKey = "vuk.json.null";
constexpr const char* kArrayKey = "vuk.json.array";
constexpr const char* kObjectKey = "vuk.json.object";
constexpr unsigned kParseFlags = rapidjson::kParseFullPrecisionFlag;

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator>;

// What decode keeps in a LuaBox: building Lua values may raise a memory
// error, and the reader's stack must not leak then.
struct Decoding {
    Decoding(lua_State* L, Error& error) : builder(L, error) {}
    Reader reader;
    LuaValueBuilder builder;
};

int nullToString(lua_State* L) {
    lua_pushstring(L, kNullKey);
    return 1;
}

void installNull(lua_State* L) {
    lua_newuserdatauv(L, 1, 0);
    lua_createtable(L, 0, 3);
    lua_pushcfunction(L, nullToString);
    lua_setfield(L, -2, "__tostring");
    lua_pushstring(L, kNullKey);
    lua_setfield(L, -2, "__name");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kNullKey);
}

void installMark(lua_State* L, const char* key, const char* kind) {
    lua_createtable(L, 0, 1);
    lua_pushstring(L, kind);
    lua_setfield(L, -2, "__jsontype");
    lua_setfield(L, LUA_REGISTRYINDEX, key);
}

bool startsWithBom(const char* text, size_t length) {
    return length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0;
}

// A string stream that the reader takes by reference rather than copying it
// for each number, so that the stream stands after a number at its event.
struct SharedStream : rapidjson::StringStream {
    using rapidjson::StringStream::StringStream;
};

// The reader gives "-0" as the integer 0; Lua keeps the sign only in a
// float, so such a zero becomes -0.0. The stream stands just after the
// number when its event arrives.
template <typename Handler>
class SignedZero {
public:
    using Ch = char;

    SignedZero(Handler& handler, const SharedStream& stream) : mHandler(handler), mStream(stream) {}

    bool Null() { return mHandler.Null(); }
    bool Bool(bool b) { return mHandler.Bool(b); }
    bool Int(int i) { return i == 0 && negative() ? mHandler.Double(-0.0) : mHandler.Int(i); }
    bool Uint(unsigned u) { return u == 0 && negative() ? mHandler.Double(-0.0) : mHandler.Uint(u); }
    bool Int64(int64_t i) { return i == 0 && negative() ? mHandler.Double(-0.0) : mHandler.Int64(i); }
    bool Uint64(uint64_t u) { return u == 0 && negative() ? mHandler.Double(-0.0) : mHandler.Uint64(u); }
    bool Double(double d) { return mHandler.Double(d); }
    bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) { return mHandler.RawNumber(s, n, copy); }
    bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return mHandler.String(s, n, copy); }
    bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return mHandler.Key(s, n, copy); }
    bool StartObject() { return mHandler.StartObject(); }
    bool EndObject(rapidjson::SizeType count) { return mHandler.EndObject(count); }
    bool StartArray() { return mHandler.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return mHandler.EndArray(count); }

private:
    bool negative() const { return mStream.Tell() >= 2 && mStream.src_[-2] == '-'; }

    Handler& mHandler;
    const SharedStream& mStream;
};

bool parseError(Error& error, rapidjson::ParseErrorCode code, size_t offset) {
    return error.set("%s (at offset %zu)", rapidjson::GetParseError_En(code), offset);
}

// Reads text (a zero byte after it included) into handler. Offsets count from
// the first byte, the byte-order mark included.
template <typename Handler>
bool parse(Reader& reader, const char* text, size_t length, Handler& handler, Error& error) {
    size_t skipped = startsWithBom(text, length) ? 3 : 0;
    SharedStream stream(text + skipped);
    SignedZero<Handler> zero(handler, stream);
    JsonDepthGuard<SignedZero<Handler>> guard(zero, error);
    rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, guard);
    if (result.IsError()) {
        // A stop by the guard or the handler has its own message.
        if (result.Code() == rapidjson::kParseErrorTermination && !error.empty()) {
            return false;
        }
        return parseError(error, result.Code(), result.Offset() + skipped);
    }
    // The reader takes a zero byte for the end of the text; what follows it
    // is not part of a valid document.
    size_t end = stream.Tell() + skipped;
    if (end < length) {
        return parseError(error, rapidjson::kParseErrorDocumentRootNotSingular, end);
    }
    return true;
}

template <typename Writer>
bool writeWith(lua_State* L, int index, Writer& writer, Error& error) {
    if (write(L, index, writer, error, 0)) {
        return true;
    }
    if (error.empty()) {
        error.set("the value cannot be written as JSON");
    }
    return false;
}

// Runs build with a box of type Box pushed above the stack top; afterwards
// only what build left above the box stays. An exception leaves the stack as
// it was.
template <typename Box, typename Build>
bool inBox(lua_State* L, Error& error, Build&& build) {
    int top = lua_gettop(L);
    bool built = false;
    try {
        Box& box = LuaBox::push<Box>(L, L, error);
        built = build(box);
    } catch (...) {
        LuaBox::release(L, top + 1);
        lua_settop(L, top);
        throw;
    }
    LuaBox::release(L, top + 1);
    lua_remove(L, top + 1);
    return built;
}

}  // namespace

namespace detail {

size_t numberText(lua_State* L, int index, char (&buffer)[64]) {
    int length;
    if (lua_isinteger(L, index)) {
        length = std::snprintf(buffer, sizeof(buffer), LUA_INTEGER_FMT,
                               static_cast<LUAI_UACINT>(lua_tointeger(L, index)));
    } else {
        length = std::snprintf(buffer, sizeof(buffer), LUA_NUMBER_FMT,
                               static_cast<LUAI_UACNUMBER>(lua_tonumber(L, index)));
        // As Lua writes it: a float that looks like an integer gets ".0".
        if (buffer[std::strspn(buffer, "-0123456789")] == '\0') {
            buffer[length++] = '.';
            buffer[length++] = '0';
            buffer[length] = '\0';
        }
    }
    return static_cast<size_t>(length);
}

}  // namespace detail

void install(lua_State* L) {
    int found = lua_getfield(L, LUA_REGISTRYINDEX, kNullKey);
    lua_pop(L, 1);
    if (found != LUA_TNIL) {
        return;
    }
    installNull(L);
    installMark(L, kArrayKey, "array");
    installMark(L, kObjectKey, "object");
}

void pushNull(lua_State* L) { lua_getfield(L, LUA_REGISTRYINDEX, kNullKey); }

bool isNull(lua_State* L, int index) {
    index = lua_absindex(L, index);
    pushNull(L);
    bool same = lua_rawequal(L, index, -1) != 0;
    lua_pop(L, 1);
    return same;
}

void mark(lua_State* L, int index, Kind kind) {
    index = lua_absindex(L, index);
    lua_getfield(L, LUA_REGISTRYINDEX, kind == Kind::Array ? kArrayKey : kObjectKey);
    lua_setmetatable(L, index);
}

Kind kindOf(lua_State* L, int index) {
    lua_Integer length = 0;
    return kindOf(L, index, length);
}

Kind kindOf(lua_State* L, int index, lua_Integer& length) {
    index = lua_absindex(L, index);
    Kind marked = Kind::Object;
    bool isMarked = false;
    if (lua_getmetatable(L, index)) {
        lua_pushliteral(L, "__jsontype");
        lua_rawget(L, -2);
        size_t size = 0;
        const char* kind = lua_isstring(L, -1) ? lua_tolstring(L, -1, &size) : nullptr;
        isMarked = kind != nullptr;
        marked = kind && size == 5 && std::memcmp(kind, "array", 5) == 0 ? Kind::Array : Kind::Object;
        lua_pop(L, 2);
    }
    // Positive integer keys: their count and the largest.
    lua_Integer count = 0;
    length = 0;
    bool onlyPositions = true;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        lua_pop(L, 1);
        lua_Integer key = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : 0;
        if (key <= 0) {
            onlyPositions = false;
            if (!isMarked) {
                lua_pop(L, 1);
                break;
            }
            continue;
        }
        ++count;
        length = std::max(length, key);
    }
    if (isMarked) {
        return marked;
    }
    // Holes are nulls while they are at most half of the length.
    bool array = onlyPositions && count > 0 && count >= length - count;
    return array ? Kind::Array : Kind::Object;
}

bool encode(lua_State* L, int index, bool pretty, StringBuffer& out, Error& error) {
    using Compact = rapidjson::Writer<StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator>;
    using Pretty = rapidjson::PrettyWriter<StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator>;
    if (pretty) {
        Pretty writer(out);
        writer.SetIndent(' ', 2);
        return writeWith(L, index, writer, error);
    }
    Compact writer(out);
    return writeWith(L, index, writer, error);
}

bool encode(lua_State* L, int index, bool pretty, std::string& out, Error& error) {
    StringBuffer buffer;
    if (!encode(L, index, pretty, buffer, error)) {
        return false;
    }
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

bool decode(lua_State* L, const char* text, size_t length, Error& error) {
    if (!lua_checkstack(L, kBuilderSlots + 1)) {
        return error.set("%s", kDecodeStackMessage);
    }
    return inBox<Decoding>(L, error, [&](Decoding& decoding) {
        if (!parse(decoding.reader, text, length, decoding.builder, error)) {
            decoding.builder.drop();
            return false;
        }
        decoding.builder.finish();
        return true;
    });
}

void push(lua_State* L, const Value& value) {
    luaL_checkstack(L, kBuilderSlots + 1, kDecodeStackMessage);
    Error error;
    inBox<LuaValueBuilder>(L, error, [&](LuaValueBuilder& builder) {
        JsonDepthGuard<LuaValueBuilder> guard(builder, error);
        if (value.Accept(guard)) {
            builder.finish();
        } else {
            builder.drop();
            lua_pushnil(L);
        }
        return true;
    });
}

bool toDocument(lua_State* L, int index, Document& document, Error& error) {
    index = lua_absindex(L, index);
    if (lua_type(L, index) == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return toDocument(text, length, document, error);
    }
    bool built = false;
    // Written straight into the document: the same value as encoding the
    // text and reading it back, without the text.
    auto generate = [&](Document& handler) { return built = writeWith(L, index, handler, error); };
    document.Populate(generate);
    return built;
}

bool toDocument(const char* text, size_t length, Document& document, Error& error) {
    bool built = false;
    auto generate = [&](Document& handler) {
        Reader reader;
        return built = parse(reader, text, length, handler, error);
    };
    document.Populate(generate);
    return built;
}

void appendPointerToken(std::string& text, const char* token, size_t length) {
    text += '/';
    for (const char* c = token; c != token + length; ++c) {
        if (*c == '~') {
            text += "~0";
        } else if (*c == '/') {
            text += "~1";
        } else {
            text += *c;
        }
    }
}

std::string stringifyPointer(const Pointer& pointer) {
    std::string text = "#";
    const Pointer::Token* tokens = pointer.GetTokens();
    for (size_t i = 0; i < pointer.GetTokenCount(); ++i) {
        appendPointerToken(text, tokens[i].name, tokens[i].length);
    }
    return text;
}

int depth(const Value& value, int limit) {
    if (limit <= 0) {
        return 1;
    }
    int deepest = 0;
    if (value.IsArray()) {
        for (const Value& element : value.GetArray()) {
            deepest = std::max(deepest, depth(element, limit - 1));
        }
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) {
            deepest = std::max(deepest, depth(member.value, limit - 1));
        }
    }
    return 1 + deepest;
}

}  // namespace vuk::json
