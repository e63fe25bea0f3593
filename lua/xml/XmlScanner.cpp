#include "XmlScanner.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vuk::xml {
namespace {

// The longest reference looked at: "&#x10FFFF;" and the entity names with room.
constexpr size_t kLongestReference = 32;

// The characters XML 1.0 allows, as a code point.
bool isXmlCharacter(unsigned long code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

}  // namespace

bool XmlScanner::scan(std::string& message) {
    const void* zero = std::memchr(mText, '\0', mLength);
    if (zero)
        return fail(message, "the document contains a zero byte", static_cast<const char*>(zero) - mText);
    while (mPosition < mLength) {
        char c = mText[mPosition];
        if (c == '&') {
            if (!checkReference(message)) return false;
            continue;
        }
        if (c != '<') {
            ++mPosition;
            continue;
        }
        const char* rest = mText + mPosition;
        size_t left = mLength - mPosition;
        bool ended;
        if (left >= 4 && std::memcmp(rest, "<!--", 4) == 0) {
            ended = skipTo("-->");
        } else if (left >= 9 && std::memcmp(rest, "<![CDATA[", 9) == 0) {
            ended = skipTo("]]>");
        } else if (left >= 2 && rest[1] == '?') {
            ended = skipTo("?>");
        } else if (left >= 2 && rest[1] == '!') {
            ended = skipDeclaration();
        } else if (left >= 2 && rest[1] == '/') {
            --mLevels;
            ended = skipTo(">");
        } else {
            if (!scanTag(message)) return false;
            ended = true;
        }
        if (!ended) return true;
    }
    return true;
}

// Moves past end; false when the text ends first.
bool XmlScanner::skipTo(const char* end) {
    const char* found =
        static_cast<const char*>(memmem(mText + mPosition, mLength - mPosition, end, std::strlen(end)));
    if (!found) {
        mPosition = mLength;
        return false;
    }
    mPosition = static_cast<size_t>(found - mText) + std::strlen(end);
    return true;
}

// <!DOCTYPE ...>, with an internal subset in brackets and quoted literals.
bool XmlScanner::skipDeclaration() {
    int brackets = 0;
    char quote = '\0';
    for (++mPosition; mPosition < mLength; ++mPosition) {
        char c = mText[mPosition];
        if (quote) {
            quote = c == quote ? '\0' : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            --brackets;
        } else if (c == '>' && brackets <= 0) {
            ++mPosition;
            return true;
        }
    }
    return false;
}

// A start tag: its attribute values are checked for references, and unless
// it closes itself it opens a level.
bool XmlScanner::scanTag(std::string& message) {
    char quote = '\0';
    for (++mPosition; mPosition < mLength;) {
        char c = mText[mPosition];
        if (quote && c == '&') {
            if (!checkReference(message)) return false;
            continue;
        }
        ++mPosition;
        if (quote) {
            quote = c == quote ? '\0' : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            if (mText[mPosition - 2] == '/') return true;
            if (++mLevels > mMaxLevels) {
                message = "the document is nested too deeply";
                return false;
            }
            return true;
        }
    }
    return true;
}

// At "&": one of the five predefined entities or a reference to a character
// XML allows, in decimal or hexadecimal.
bool XmlScanner::checkReference(std::string& message) {
    size_t start = mPosition;
    size_t window = std::min(mLength - start, kLongestReference);
    const auto* semicolon = static_cast<const char*>(std::memchr(mText + start, ';', window));
    if (!semicolon) return fail(message, "a '&' that begins no reference", start);
    std::string reference(mText + start, static_cast<size_t>(semicolon - (mText + start)) + 1);
    mPosition = start + reference.size();
    for (const char* known : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        if (reference == known) return true;
    }
    if (reference.compare(0, 2, "&#") != 0) {
        return fail(message, "the entity reference '" + reference + "' is not one XML predefines", start);
    }
    bool hex = reference.compare(0, 3, "&#x") == 0;
    std::string number = reference.substr(hex ? 3 : 2, reference.size() - (hex ? 4 : 3));
    bool valid = !number.empty() && number.size() <= 8;
    for (char d : number) {
        valid = valid && (hex ? std::isxdigit(static_cast<unsigned char>(d))
                              : std::isdigit(static_cast<unsigned char>(d)));
    }
    if (valid && isXmlCharacter(std::stoul(number, nullptr, hex ? 16 : 10))) return true;
    return fail(message, "the character reference '" + reference + "' is not a character XML allows", start);
}

bool XmlScanner::fail(std::string& message, const std::string& what, size_t offset) const {
    message = what + " (at offset " + std::to_string(offset) + ")";
    return false;
}

}  // namespace vuk::xml
