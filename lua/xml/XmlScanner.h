#pragma once

#include <cstddef>
#include <string>

namespace vuk::xml {

// Looks over an XML text before rapidxml parses it, for what rapidxml would
// crash on or let through: nesting deeper than the limit (rapidxml recurses
// once per level), zero bytes (it stops at the first), and references that
// are not one of the five predefined entities or a character XML allows
// (rapidxml copies an unknown entity as text and turns &#0; into a zero).
// It also refuses what rapidxml takes although no well-formed document holds
// it: bytes that are not UTF-8, an attribute given twice, "]]>" in text, text
// or CDATA outside the root element, a second root element and an XML
// declaration anywhere but at the very start. Comments, CDATA sections,
// processing instructions and declarations are skipped as such; what is
// malformed otherwise is left for rapidxml to report.
class XmlScanner {
public:
    // maxLevels: the most elements open at once.
    XmlScanner(const char* text, size_t length, int maxLevels)
        : mText(text), mLength(length), mMaxLevels(maxLevels) {}

    // false, with message (and for a bad reference " (at offset N)").
    bool scan(std::string& message);

private:
    bool scanMarkup(std::string& message, bool& ended);
    bool scanText(std::string& message);
    bool skipTo(const char* end);
    bool skipDeclaration();
    bool scanTag(std::string& message);
    bool checkReference(std::string& message);
    bool fail(std::string& message, const std::string& what, size_t offset) const;

    const char* mText;
    size_t mLength;
    int mMaxLevels;
    size_t mPosition = 0;
    int mLevels = 0;
    bool mRootSeen = false;
};

}  // namespace vuk::xml
