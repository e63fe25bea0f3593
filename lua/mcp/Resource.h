#pragma once

#include <string>

namespace vuk::mcp {

class Server;

// A resource of the catalogue, read for resources/read: from its handler or
// from its file.
class Resource {
public:
    Resource(Server& server, const std::string& uri);

    // The resource's table is on top of the stack; answers the request.
    void read();

private:
    void readFile(const std::string& mimeType, const std::string& path) const;
    std::string contentResult(const std::string& mimeType, bool binary, const std::string& content) const;

    Server& mServer;
    const std::string& mUri;
};

}  // namespace vuk::mcp
