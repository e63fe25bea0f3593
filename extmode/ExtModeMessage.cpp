#include "ExtModeMessage.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ExtModeJsonReader.h"
#include "ExtModeJsonWriter.h"

namespace {

using JsonPool = rapidjson::MemoryPoolAllocator<>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPool, JsonPool>;

// Parsing into memory that stays with the thread spares every message fresh
// pages, which otherwise cost more than the parsing of large scope replies.
// Larger texts take further memory from the heap for the one parse.
struct ParseMemory {
    static constexpr std::size_t kSize = 256 * 1024;
    std::vector<char> values = std::vector<char>(kSize);
    std::vector<char> stack = std::vector<char>(kSize);
};

// Resized and copied rather than inserted: GCC 12 at -O3 takes the insert of a
// few bytes into a fresh vector for an overflow (-Wstringop-overflow).
template <typename T>
std::size_t append(std::vector<char>& payload, T value) {
    const std::size_t end = payload.size();
    payload.resize(end + sizeof(T));
    std::memcpy(payload.data() + end, &value, sizeof(T));
    return sizeof(T);
}

}  // namespace

ExtModeMessage::ExtModeMessage() = default;

ExtModeMessage::ExtModeMessage(const std::vector<char>& bytes) : mPayload(bytes) {}

ExtModeMessage::~ExtModeMessage() = default;

int ExtModeMessage::getType() const {
    std::int32_t code = Disconnected;
    if (mPayload.size() >= sizeof(code)) {
        std::memcpy(&code, mPayload.data(), sizeof(code));
    }
    return code;
}

std::size_t ExtModeMessage::pushInt(int value) { return append<std::int32_t>(mPayload, value); }

std::size_t ExtModeMessage::pushFloat(float value) { return append(mPayload, value); }

std::size_t ExtModeMessage::pushDouble(double value) { return append(mPayload, value); }

std::size_t ExtModeMessage::pushData(const char* data, std::size_t count) {
    mPayload.insert(mPayload.end(), data, data + count);
    return count;
}

std::size_t ExtModeMessage::popData(char* destination, std::size_t maximum) {
    const std::size_t count = std::min(maximum, mPayload.size());
    std::copy_n(mPayload.begin(), count, destination);
    mPayload.erase(mPayload.begin(), mPayload.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

std::size_t ExtModeMessage::available() const { return mPayload.size(); }

void ExtModeMessage::clear() { mPayload.clear(); }

const std::vector<char>& ExtModeMessage::data() const { return mPayload; }

bool ExtModeMessage::toJson(std::string& json) const {
    return ExtModeJsonWriter(mPayload).write(getType(), json);
}

bool ExtModeMessage::fromJson(const std::string& json) {
    // The parser would take a zero byte for the end of the text; JSON has no place for one.
    if (json.find('\0') != std::string::npos) {
        return false;
    }
    static thread_local ParseMemory memory;
    JsonPool valueAllocator(memory.values.data(), memory.values.size());
    JsonPool stackAllocator(memory.stack.data(), memory.stack.size());
    JsonDocument document(&valueAllocator, 1024, &stackAllocator);
    // Iterative parsing keeps deeply nested input off the stack. The parser is
    // given the length: validating a multi-byte sequence cut short by the end of
    // a zero-terminated text would read past the terminator.
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(json.data(),
                                                                                           json.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    const auto command = document.FindMember("Command");
    if (command == document.MemberEnd() || !command->value.IsInt()) {
        return false;
    }
    const int code = command->value.GetInt();
    mPayload.clear();
    pushInt(code);
    return ExtModeJsonReader(document, *this).read(code);
}
