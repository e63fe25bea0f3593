// TALVO's byte stream, cut into reads of fuzzed sizes, through the framing:
// every request it finds must convert to JSON, since the library trusts
// framed requests to be as long as their counts say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ExtModeMessage.h"
#include "ExtModeRequestFramer.h"
#include "ExtModeScopeConfig.h"

namespace {

void takeRequests(ExtModeRequestFramer& framer) {
    for (;;) {
        std::shared_ptr<ExtModeMessage> request;
        switch (framer.next(request)) {
            case ExtModeRequestFramer::Result::Complete: {
                std::string json;
                if (!request->toJson(json)) {
                    std::abort();
                }
                ExtModeScopeConfig config;
                if (request->getType() == ScopeRequest && !config.parse(request)) {
                    std::abort();
                }
                break;
            }
            case ExtModeRequestFramer::Result::NeedMore:
                return;
            default:
                // The server closes the connection; the next one starts afresh.
                framer.reset();
                return;
        }
    }
}

}  // namespace

// First byte: the read size (1 to 256); the rest: the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
    ExtModeRequestFramer framer;
    for (std::size_t offset = 1; offset < size; offset += chunk) {
        framer.append(reinterpret_cast<const char*>(data) + offset, std::min(chunk, size - offset));
        takeRequests(framer);
    }
    return 0;
}
