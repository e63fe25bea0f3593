/*
 * Checks XML text in one forward pass before rapidxml sees it. scan refuses zero bytes and
 * non-UTF-8 bytes and skips a byte order mark. It then moves mPosition through the text: '&' goes
 * to checkReference, other text to scanText, and '<' to scanMarkup. scanMarkup skips comments,
 * CDATA, processing instructions and declarations, and hands start tags to scanTag. mLevels counts
 * open elements and mRootSeen records that the root has begun; together they decide what may stand
 * outside the root. Nothing resets this state, so each scanner runs once.
 */
#include "XmlScanner.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "vuk/lua/json/Utf8.h"

namespace vuk::xml {
namespace {

// The longest reference looked at: "&#x10FFFF;" and the entity names with room.
constexpr size_t kLongestReference = 32;

// The characters XML 1.0 allows, as a code point.
bool isXmlCharacter(unsigned long code) {
    // Surrogates D800 to DFFF and the values FFFE and FFFF are left out, so &#xD800; is refused.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool startsWithBom(const char* text, size_t length) {
    // The UTF-8 encoding of U+FEFF.
    return length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0;
}

// "<?xml" followed by white space or "?>": the declaration, or a processing
// instruction with the reserved name.
bool isDeclaration(const char* rest, size_t left) {
    // left >= 6 keeps rest[5] inside the text. The match ignores case, and "<?xml-stylesheet" is
    // no declaration because a '-' follows.
    return left >= 6 && strncasecmp(rest, "<?xml", 5) == 0 && (isSpace(rest[5]) || rest[5] == '?');
}

}  // namespace

bool XmlScanner::scan(std::string& message) {
    // memchr rather than a string function, since the length covers the whole text, zeros
    // included.
    const void* zero = std::memchr(mText, '\0', mLength);
    if (zero) {
        return fail(message, "the document contains a zero byte", static_cast<const char*>(zero) - mText);
    }
    size_t bad = json::firstNonUtf8(mText, mLength);
    if (bad < mLength) {
        return fail(message, "the document is not UTF-8", bad);
    }
    if (startsWithBom(mText, mLength)) {
        // Skipping the mark makes start 3, so a declaration right after the mark still counts as
        // at the start.
        mPosition = 3;
    }
    size_t start = mPosition;
    while (mPosition < mLength) {
        char c = mText[mPosition];
        if (c == '&') {
            if (!checkReference(message)) {
                return false;
            }
            // checkReference has already moved mPosition past the ';'.
            continue;
        }
        if (c != '<') {
            if (!scanText(message)) {
                return false;
            }
            continue;
        }
        if (isDeclaration(mText + mPosition, mLength - mPosition) && mPosition != start) {
            return fail(message, "an XML declaration that is not at the start", mPosition);
        }
        bool ended = true;
        if (!scanMarkup(message, ended)) {
            return false;
        }
        // The text ended inside markup. The pass stops with success, and rapidxml reports what is
        // unfinished.
        if (!ended) {
            return true;
        }
    }
    return true;
}

// One character of text: never "]]>", and outside the root only white space.
bool XmlScanner::scanText(std::string& message) {
    char c = mText[mPosition];
    if (c == ']' && mLength - mPosition >= 3 && std::memcmp(mText + mPosition, "]]>", 3) == 0) {
        return fail(message, "']]>' in text", mPosition);
    }
    if (mLevels == 0 && !isSpace(c)) {
        return fail(message, "text outside the root element", mPosition);
    }
    ++mPosition;
    return true;
}

// At "<": ended turns false when the text ends inside the markup.
bool XmlScanner::scanMarkup(std::string& message, bool& ended) {
    const char* rest = mText + mPosition;
    size_t left = mLength - mPosition;
    // The comment and CDATA forms are tested before the plain "<!" branch, which would otherwise
    // take them for a declaration.
    if (left >= 4 && std::memcmp(rest, "<!--", 4) == 0) {
        ended = skipTo("-->");
    } else if (left >= 9 && std::memcmp(rest, "<![CDATA[", 9) == 0) {
        if (mLevels == 0) {
            return fail(message, "a CDATA section outside the root element", mPosition);
        }
        ended = skipTo("]]>");
    } else if (left >= 2 && rest[1] == '?') {
        ended = skipTo("?>");
    } else if (left >= 2 && rest[1] == '!') {
        ended = skipDeclaration();
    } else if (left >= 2 && rest[1] == '/') {
        // End tags are only counted here; whether the name matches is left to rapidxml's
        // closing-tag check.
        --mLevels;
        ended = skipTo(">");
    } else {
        // A start tag at level 0 after the root has begun is a second root.
        if (mLevels == 0 && mRootSeen) {
            return fail(message, "a second root element", mPosition);
        }
        mRootSeen = true;
        return scanTag(message);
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
    // A '>' inside the bracketed subset or inside a quoted literal does not end the declaration:
    // <!DOCTYPE a [<!ENTITY b "c">]> ends only at its last '>'.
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
    // nameStart and nameEnd bound the last run of unquoted non-space bytes, and at '=' that run is
    // the attribute name. For <a x="1" x='2'> the second x spans 9 to 10, its insertion fails, and
    // the error points at 9.
    std::set<std::string> names;
    size_t nameEnd = 0;  // just past the last name outside quotes
    size_t nameStart = 0;
    char quote = '\0';
    for (++mPosition; mPosition < mLength;) {
        char c = mText[mPosition];
        // References are checked only inside quoted values.
        if (quote && c == '&') {
            if (!checkReference(message)) {
                return false;
            }
            continue;
        }
        ++mPosition;
        if (quote) {
            quote = c == quote ? '\0' : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '=') {
            if (nameEnd > nameStart &&
                !names.insert(std::string(mText + nameStart, nameEnd - nameStart)).second) {
                return fail(message, "an attribute given twice", nameStart);
            }
        } else if (c == '>') {
            // mPosition is already past '>', so mPosition - 2 is the byte before it; <a/> opens no
            // level.
            if (mText[mPosition - 2] == '/') {
                return true;
            }
            if (++mLevels > mMaxLevels) {
                message = "the document is nested too deeply";
                return false;
            }
            return true;
        } else if (!isSpace(c)) {
            if (nameEnd != mPosition - 1) {
                nameStart = mPosition - 1;
            }
            nameEnd = mPosition;
        }
    }
    // Text that ends inside the tag is left for rapidxml to report.
    return true;
}

// At "&": one of the five predefined entities or a reference to a character
// XML allows, in decimal or hexadecimal.
bool XmlScanner::checkReference(std::string& message) {
    size_t start = mPosition;
    // A ';' more than 32 bytes away counts as no reference.
    size_t window = std::min(mLength - start, kLongestReference);
    const auto* semicolon = static_cast<const char*>(std::memchr(mText + start, ';', window));
    if (!semicolon) {
        return fail(message, "a '&' that begins no reference", start);
    }
    std::string reference(mText + start, static_cast<size_t>(semicolon - (mText + start)) + 1);
    // mPosition moves past the ';' before the reference is judged, so the caller resumes after it
    // either way.
    mPosition = start + reference.size();
    for (const char* known : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        if (reference == known) {
            return true;
        }
    }
    if (reference.compare(0, 2, "&#") != 0) {
        return fail(message, "the entity reference '" + reference + "' is not one XML predefines", start);
    }
    bool hex = reference.compare(0, 3, "&#x") == 0;
    // Takes the digits between "&#" or "&#x" and the ';': "&#x41;" gives "41" in base 16 and
    // "&#65;" gives "65". "&#X41;" keeps the X and fails.
    std::string number = reference.substr(hex ? 3 : 2, reference.size() - (hex ? 4 : 3));
    // At most 8 digits, so the value fits an unsigned long in either base.
    bool valid = !number.empty() && number.size() <= 8;
    for (char d : number) {
        valid = valid && (hex ? std::isxdigit(static_cast<unsigned char>(d))
                              : std::isdigit(static_cast<unsigned char>(d)));
    }
    // stoul runs only on a checked, non-empty digit string, so it cannot throw.
    if (valid && isXmlCharacter(std::stoul(number, nullptr, hex ? 16 : 10))) {
        return true;
    }
    return fail(message, "the character reference '" + reference + "' is not a character XML allows", start);
}

// Always returns false, so callers can return its result directly.
bool XmlScanner::fail(std::string& message, const std::string& what, size_t offset) const {
    message = what + " (at offset " + std::to_string(offset) + ")";
    return false;
}

}  // namespace vuk::xml
