/*
 * Parses a response incrementally as a state machine. feed appends bytes to mPending and calls
 * step until no state makes progress; each state consumes what it can from the front of mPending.
 * Headers leads to Length, UntilClose, or the chunked states ChunkSize, ChunkData, ChunkEnd and
 * Trailers, and each path ends in Done. At end of stream, finish judges whether the state reached
 * means a complete response. mRemaining counts the bytes left in the current fixed-length body or
 * chunk, and every body byte passes through takeBody, so the body limit holds throughout.
 */
#include "HttpResponseReader.h"

#include <algorithm>
#include <cctype>

namespace vuk::http {
namespace {

// Longest chunk-size line, extensions included, that is waited for before the response is refused.
constexpr size_t kChunkHeaderLimit = 4096;

// Strips leading spaces and tabs, and trailing spaces, tabs, CR and LF. A text of only blanks
// gives "".
std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end + 1 - start);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool HttpResponseReader::feed(const char* data, size_t size, std::string& message) {
    // Bytes that arrive after a complete response are ignored, so the client can keep reading
    // until the server closes.
    if (mState == State::Done) {
        return true;
    }
    mPending.append(data, size);
    // progress starts true so step runs at least once. A step that only waits for more bytes
    // leaves it false and ends the loop, keeping a partial line in mPending for the next feed.
    bool progress = true;
    while (progress && mState != State::Done) {
        progress = false;
        if (!step(message, progress)) {
            return false;
        }
    }
    if (mState == State::Done) {
        // Bytes left over after the response ended belong to nothing and are discarded.
        mPending.clear();
    }
    return true;
}

bool HttpResponseReader::finish(std::string& message) {
    switch (mState) {
        case State::Headers:
            message = "the response ended before its headers were complete";
            return false;
        case State::Length:
            message = "the response ended before its body was complete";
            return false;
        case State::ChunkSize:
            message = "the chunked response ended in the middle of a chunk header";
            return false;
        case State::ChunkData:
        case State::ChunkEnd:
            message = "the chunked response ended in the middle of a chunk";
            return false;
        // UntilClose also ends here successfully, since its body is whatever arrived before the
        // close.
        default:
            // Trailers are ignored, so a response may end inside them.
            return true;
    }
}

bool HttpResponseReader::step(std::string& message, bool& progress) {
    switch (mState) {
        case State::Headers:
            return readHeaders(message, progress);
        case State::Length:
        case State::ChunkData: {
            // The body takes at most mRemaining bytes; what follows in mPending is the chunk's
            // CRLF, or extra bytes dropped once Done.
            size_t count = std::min(mRemaining, mPending.size());
            if (count == 0) {
                return true;
            }
            progress = true;
            mRemaining -= count;
            if (!takeBody(count, message)) {
                return false;
            }
            if (mRemaining == 0) {
                // A fixed-length body completes the response, while a finished chunk still needs
                // its trailing CRLF.
                mState = mState == State::Length ? State::Done : State::ChunkEnd;
            }
            return true;
        }
        case State::UntilClose:
            // Without a length or chunking, the body is everything until the close. No progress is
            // set because all of mPending is taken.
            return takeBody(mPending.size(), message);
        case State::ChunkSize:
            return readChunkSize(message, progress);
        case State::ChunkEnd:
            if (mPending.size() < 2) {
                return true;
            }
            if (mPending.compare(0, 2, "\r\n") != 0) {
                message = "the chunked response has no line break after a chunk";
                return false;
            }
            mPending.erase(0, 2);
            mState = State::ChunkSize;
            progress = true;
            return true;
        case State::Trailers:
            return readTrailer(message, progress);
        case State::Done:
            return true;
    }
    return true;
}

bool HttpResponseReader::readHeaders(std::string& message, bool& progress) {
    // Headers end at the first empty line. Up to kHeaderLimit buffered bytes without one are
    // waited on; 65537 bytes fail.
    size_t end = mPending.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (mPending.size() <= kHeaderLimit) {
            return true;
        }
        message = "the response headers are larger than " + std::to_string(kHeaderLimit) + " bytes";
        return false;
    }
    if (end > kHeaderLimit) {
        message = "the response headers are larger than " + std::to_string(kHeaderLimit) + " bytes";
        return false;
    }
    std::string block = mPending.substr(0, end);
    mPending.erase(0, end + 4);
    progress = true;
    if (!parseHeaderBlock(block, message)) {
        return false;
    }
    // An interim response: the final one follows.
    if (mResponse.status >= 100 && mResponse.status <= 199) {
        // Discards the 1xx status and headers. progress is already set, so feed loops and parses
        // the next header block still in mPending.
        mResponse = HttpResponse();
        return true;
    }
    return startBody(message);
}

bool HttpResponseReader::parseHeaderBlock(const std::string& block, std::string& message) {
    size_t lineEnd = block.find("\r\n");
    std::string statusLine = block.substr(0, lineEnd);
    if (statusLine.compare(0, 5, "HTTP/") != 0) {
        message = "the response is not HTTP";
        return false;
    }
    size_t space = statusLine.find(' ');
    // The code is the three characters after the first space. "HTTP/1.1 404 Not Found" gives 404
    // and reason "Not Found", while "HTTP/1.1 20" fails.
    std::string code = space == std::string::npos ? "" : statusLine.substr(space + 1, 3);
    if (code.size() != 3 || !allDigits(code)) {
        message = "the response has no status code";
        return false;
    }
    mResponse.status = std::stoi(code);
    size_t reasonStart = statusLine.find(' ', space + 1);
    if (reasonStart != std::string::npos) {
        mResponse.reason = trimmed(statusLine.substr(reasonStart + 1));
    }
    // Each later line splits at its first colon into a lower-cased, trimmed name and a trimmed
    // value; lines without a colon are skipped.
    while (lineEnd != std::string::npos) {
        size_t start = lineEnd + 2;
        lineEnd = block.find("\r\n", start);
        std::string line =
            block.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        mResponse.headers.emplace_back(lowered(trimmed(line.substr(0, colon))),
                                       trimmed(line.substr(colon + 1)));
    }
    return true;
}

bool HttpResponseReader::startBody(std::string& message) {
    // These responses never carry a body, whatever their headers say.
    if (mHead || mResponse.status == 204 || mResponse.status == 304) {
        mState = State::Done;
        return true;
    }
    std::string length;
    for (const auto& header : mResponse.headers) {
        // A chunked transfer-encoding takes precedence over content-length. Repeated
        // content-length headers must agree, so "10" twice passes but "10" and "12" fail.
        if (header.first == "transfer-encoding" &&
            lowered(header.second).find("chunked") != std::string::npos) {
            mState = State::ChunkSize;
            return true;
        }
        if (header.first != "content-length") {
            continue;
        }
        // At most 18 digits keeps the value below 10^18, within range for stoull.
        if (!allDigits(header.second) || header.second.size() > 18 ||
            (!length.empty() && length != header.second)) {
            message = "the response has an invalid content-length";
            return false;
        }
        length = header.second;
    }
    if (length.empty()) {
        mState = State::UntilClose;
        return true;
    }
    mRemaining = std::stoull(length);
    // A declared length over the limit fails before any body byte is read.
    if (static_cast<double>(mRemaining) > mBodyLimit) {
        return bodyTooLarge(message);
    }
    mState = mRemaining == 0 ? State::Done : State::Length;
    return true;
}

bool HttpResponseReader::readChunkSize(std::string& message, bool& progress) {
    size_t end = mPending.find("\r\n");
    if (end == std::string::npos) {
        if (mPending.size() <= kChunkHeaderLimit) {
            return true;
        }
        message = "the chunked response has a chunk header longer than " + std::to_string(kChunkHeaderLimit) +
                  " bytes";
        return false;
    }
    std::string line = mPending.substr(0, end);
    mPending.erase(0, end + 2);
    progress = true;
    size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
        ++digits;
    }
    // Hexadecimal digits, then only white space or a chunk extension after ";".
    std::string rest = trimmed(line.substr(digits));
    // At most 15 hex digits keeps the size below 2^60. The size may be followed by an extension,
    // as in "1a;x=y", which gives 26.
    if (digits == 0 || digits > 15 || (!rest.empty() && rest.front() != ';')) {
        message = "the chunked response has a malformed chunk header";
        return false;
    }
    mRemaining = std::stoull(line.substr(0, digits), nullptr, 16);
    // Bytes already received are counted, so chunks of 40 and 30 under a limit of 64 fail at the
    // second chunk header.
    if (static_cast<double>(mRemaining + mResponse.body.size()) > mBodyLimit) {
        return bodyTooLarge(message);
    }
    // A zero-size chunk ends the data; trailer lines follow until an empty line.
    mState = mRemaining == 0 ? State::Trailers : State::ChunkData;
    return true;
}

bool HttpResponseReader::readTrailer(std::string& message, bool& progress) {
    size_t end = mPending.find("\r\n");
    // Trailer lines, with their CRLF, count toward kHeaderLimit. A partial line counts too, so an
    // endless line is refused.
    if (mTrailerBytes + (end == std::string::npos ? mPending.size() : end + 2) > kHeaderLimit) {
        message = "the response trailers are larger than " + std::to_string(kHeaderLimit) + " bytes";
        return false;
    }
    if (end == std::string::npos) {
        return true;
    }
    mTrailerBytes += end + 2;
    mPending.erase(0, end + 2);
    progress = true;
    // An empty line (end == 0) closes the trailers and the response.
    if (end == 0) {
        mState = State::Done;
    }
    return true;
}

bool HttpResponseReader::bodyTooLarge(std::string& message) const {
    message = "the response body is larger than the limit of " +
              std::to_string(static_cast<long long>(mBodyLimit)) + " bytes";
    return false;
}

bool HttpResponseReader::takeBody(size_t count, std::string& message) {
    // The check counts the whole body so far, so the limit bounds total bytes rather than each
    // piece.
    if (static_cast<double>(mResponse.body.size() + count) > mBodyLimit) {
        return bodyTooLarge(message);
    }
    mResponse.body.append(mPending, 0, count);
    mPending.erase(0, count);
    return true;
}

}  // namespace vuk::http
