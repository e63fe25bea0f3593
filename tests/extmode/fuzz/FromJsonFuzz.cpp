// Host text into messages, and arbitrary payloads into JSON: neither may crash
// or read outside the payload, whatever the counts inside say.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ExtModeMessage.h"
#include "ExtModeScopeConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ExtModeMessage fromText;
    std::string json;
    if (fromText.fromJson(text)) {
        fromText.toJson(json);
    }
    auto raw = std::make_shared<ExtModeMessage>(std::vector<char>(text.begin(), text.end()));
    raw->toJson(json);
    ExtModeScopeConfig config;
    config.parse(raw);
    return 0;
}
