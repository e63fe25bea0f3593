#pragma once

#include <cstddef>
#include <string>

namespace vuk::json {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF) and, unless allowed, holds no zero byte.
bool isCleanUtf8(const char* text, size_t length, bool zeroAllowed);

// The offset of the first byte that is not part of well-formed UTF-8, or length.
size_t firstNonUtf8(const char* text, size_t length);

// text with every zero byte and every byte that is not part of well-formed
// UTF-8 replaced by U+FFFD.
std::string cleanUtf8(const char* text, size_t length);

}  // namespace vuk::json
