/*
 * Converts a host reply by first parsing the whole text into a document, then walking the reply
 * layout for its command code field by field. read demands an object with an int "Command", puts
 * that code, and hands over to readFields. readFields finds each layout key, has signalArraysMatch
 * compare every per-signal array with the count from the counted array, and writes values through
 * mWriter. mSignals carries that count from one field to later ones, so the counted array has to
 * come before the signal arrays it sizes in the layout.
 */
#include "ExtModeJsonReader.h"

#include <cstdint>

#include "ExtModePayloadBuilder.h"
#include "ExtModeTextParser.h"

namespace {

using Kind = ExtModeReplyLayout::Kind;
using JsonPool = rapidjson::MemoryPoolAllocator<>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPool, JsonPool>;

// Parsing into memory that stays with the thread spares every document fresh
// pages. Larger texts take further memory from the heap for the one parse.
struct ParseMemory {
    static constexpr std::size_t kSize = 256 * 1024;
    std::vector<char> values = std::vector<char>(kSize);
    std::vector<char> stack = std::vector<char>(kSize);
};

}  // namespace

ExtModeJsonReader::ExtModeJsonReader(ExtModePayloadBuilder& payload) : mPayload(payload), mWriter(payload) {}

ExtModeJsonReader::Result ExtModeJsonReader::read(const std::string& json) {
    static thread_local ParseMemory memory;
    // The pools start on the thread's reused buffers; any chunks they add beyond those belong to
    // these locals and are released when read returns.
    JsonPool valueAllocator(memory.values.data(), memory.values.size());
    JsonPool stackAllocator(memory.stack.data(), memory.stack.size());
    JsonDocument document(&valueAllocator, 1024, &stackAllocator);
    ExtModeTextParser<JsonDocument> parser(document);
    // Iterative parsing keeps deeply nested input off the stack.
    auto parse = [&parser, &json](JsonDocument&) {
        return parser.parse<rapidjson::kParseIterativeFlag>(json);
    };
    // Populate keeps the parsed root only when the parse succeeds, so text that fails to parse
    // leaves the document null, and the check below refuses it.
    document.Populate(parse);
    if (!document.IsObject()) {
        return Result::Refused;
    }
    const auto command = document.FindMember("Command");
    if (command == document.MemberEnd() || !command->value.IsInt()) {
        return Result::Refused;
    }
    const int code = command->value.GetInt();
    // The code is put before its layout is looked up, so an unknown code yields Incomplete, not
    // Refused.
    mPayload.put(static_cast<std::int32_t>(code));
    return readFields(document, code) ? Result::Converted : Result::Incomplete;
}

bool ExtModeJsonReader::readFields(const rapidjson::Value& object, int code) {
    // Null when the code has no layout.
    const Fields* fields = ExtModeReplyLayout::fields(code);
    if (!fields) {
        return false;
    }
    for (auto field = fields->begin(); field != fields->end(); ++field) {
        const rapidjson::Value* value = member(object, field->key);
        if (!value) {
            return false;
        }
        // The arrays with an element per signal are checked together before any is put.
        if (ExtModeReplyLayout::isSignalArray(field->kind) &&
            !signalArraysMatch(object, field, fields->end())) {
            return false;
        }
        if (!readField(field->kind, *value)) {
            return false;
        }
    }
    return true;
}

bool ExtModeJsonReader::readField(Kind kind, const rapidjson::Value& value) {
    if (!ExtModeReplyLayout::isArray(kind)) {
        return mWriter.scalar(kind, value);
    }
    if (!value.IsArray()) {
        return false;
    }
    // A counted array puts its own element count ahead of its elements and keeps that count in
    // mSignals: Signals [4, 7] puts 2, 4, 7, and later signal arrays must then hold 2 elements
    // each.
    if (kind == Kind::CountedInts) {
        mSignals = value.Size();
        mPayload.put(static_cast<std::int32_t>(mSignals));
    }
    for (const rapidjson::Value& element : value.GetArray()) {
        if (!mWriter.element(kind, element)) {
            return false;
        }
    }
    return true;
}

bool ExtModeJsonReader::signalArraysMatch(const rapidjson::Value& object, Fields::const_iterator field,
                                          Fields::const_iterator end) const {
    // Scans from the given field to the end, so every later signal-array field is checked, and a
    // missing member also fails here.
    for (; field != end; ++field) {
        if (!ExtModeReplyLayout::isSignalArray(field->kind)) {
            continue;
        }
        const rapidjson::Value* value = member(object, field->key);
        if (!value || !value->IsArray() || value->Size() != mSignals) {
            return false;
        }
    }
    return true;
}

const rapidjson::Value* ExtModeJsonReader::member(const rapidjson::Value& object, const char* key) {
    const auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}
