/*
 * Reads a resource's file into memory and decides how it travels. readWholeFile appends the raw
 * bytes to the caller's string, sentAsBlob picks text or binary from the mime type, and base64
 * encodes binary content for sending.
 */
#include "FileContent.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cstdio>
#include <memory>

namespace vuk::mcp {

bool readWholeFile(const std::string& path, std::string& out) {
    // c_str would cut a path with an embedded NUL short and open a different file, so such paths
    // are refused.
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        return false;
    }
    char piece[8192];
    size_t count = 0;
    while ((count = std::fread(piece, 1, sizeof(piece), file.get())) > 0) {
        out.append(piece, count);
    }
    return !std::ferror(file.get());
}

bool sentAsBlob(const std::string& mimeType) {
    if (mimeType.empty() || mimeType.compare(0, 5, "text/") == 0) {
        return false;
    }
    for (const char* textual : {"json", "xml", "javascript"}) {
        if (mimeType.find(textual) != std::string::npos) {
            return false;
        }
    }
    return true;
}

std::string base64(const std::string& data) {
    using namespace boost::archive::iterators;
    using Encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
    std::string encoded(Encoder(data.begin()), Encoder(data.end()));
    // transform_width adds no padding itself; for example, 4 bytes give 6 characters, and (3 - 4 %
    // 3) % 3 = 2 '=' are added, while 3 bytes add none.
    encoded.append((3 - data.size() % 3) % 3, '=');
    return encoded;
}

}  // namespace vuk::mcp
