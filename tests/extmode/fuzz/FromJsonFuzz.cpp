// Host text into messages, and arbitrary payloads into JSON: neither may crash
// or read outside the payload, whatever the counts inside say. A text that the
// one-pass reader converts must come out of the document the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ExtModeJsonReader.h"
#include "ExtModeJsonStreamReader.h"
#include "ExtModeMessage.h"
#include "ExtModePayloadBuilder.h"
#include "ExtModeScopeConfig.h"

namespace {

bool streamed(const std::string& text, std::vector<char>& bytes) {
    ExtModePayloadBuilder payload;
    if (ExtModeJsonStreamReader(payload).read(text) != ExtModeJsonStreamReader::Result::Converted) {
        return false;
    }
    bytes = payload.bytes();
    return true;
}

void expectTheDocumentAgrees(const std::string& text) {
    std::vector<char> bytes;
    if (!streamed(text, bytes)) {
        return;
    }
    ExtModePayloadBuilder payload;
    if (ExtModeJsonReader(payload).read(text) != ExtModeJsonReader::Result::Converted ||
        payload.bytes() != bytes) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ExtModeMessage fromText;
    std::string json;
    if (fromText.fromJson(text)) {
        fromText.toJson(json);
    }
    expectTheDocumentAgrees(text);
    auto raw = std::make_shared<ExtModeMessage>(std::vector<char>(text.begin(), text.end()));
    raw->toJson(json);
    ExtModeScopeConfig config;
    config.parse(raw);
    return 0;
}
