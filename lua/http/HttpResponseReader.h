#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vuk::http {

struct HttpResponse {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
    std::string body;
};

// Reads an HTTP/1.1 response as its bytes arrive, within limits: a header
// block of at most kHeaderLimit bytes and a body of at most the body limit.
// Interim (1xx) responses are skipped. A body cut short, a malformed chunk
// or an invalid content-length is an error, never a short success.
class HttpResponseReader {
public:
    static constexpr size_t kHeaderLimit = 65536;

    // head: the request was HEAD, so the response has no body.
    HttpResponseReader(bool head, double bodyLimit) : mHead(head), mBodyLimit(bodyLimit) {}

    // false, with message, when the response is broken or too large.
    bool feed(const char* data, size_t size, std::string& message);
    // At the end of the stream: false, with message, unless a whole response arrived.
    bool finish(std::string& message);
    HttpResponse& response() { return mResponse; }

private:
    enum class State { Headers, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };

    bool step(std::string& message, bool& progress);
    bool readHeaders(std::string& message, bool& progress);
    bool parseHeaderBlock(const std::string& block, std::string& message);
    bool startBody(std::string& message);
    bool readChunkSize(std::string& message, bool& progress);
    bool readTrailer(std::string& message, bool& progress);
    bool takeBody(size_t count, std::string& message);
    bool bodyTooLarge(std::string& message) const;

    bool mHead;
    double mBodyLimit;
    State mState = State::Headers;
    std::string mPending;
    size_t mRemaining = 0;
    size_t mTrailerBytes = 0;
    HttpResponse mResponse;
};

}  // namespace vuk::http
