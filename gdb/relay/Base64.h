#pragma once

#include <string>

// RFC 4648 Base64 with "=" padding, as the relay messages carry server output.
std::string base64Encode(const std::string& bytes);

// Decodes up to the first character outside the alphabet (the padding ends it).
std::string base64Decode(const std::string& text);
