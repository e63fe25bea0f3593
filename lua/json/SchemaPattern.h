#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vuk::json {

// A regular expression of a schema ('pattern' or a 'patternProperties' name),
// matched with rapidjson's regex engine and measured against it: a subset of
// ECMA-262 that rejects some patterns (\d, lookaround), reads others
// differently (an anchor inside an alternation anchors the whole pattern, a
// group opened with "(?" loses its meaning) and gets patterns that match the
// empty string wrong (it finds no empty match).
class SchemaPattern {
public:
    SchemaPattern(const char* text, size_t length);
    ~SchemaPattern();
    SchemaPattern(SchemaPattern&&) noexcept;
    SchemaPattern& operator=(SchemaPattern&&) noexcept;

    // False, with the reason, when the engine would reject the pattern, read
    // it differently from ECMA-262 or grow too large compiling it.
    bool usable(std::string& reason) const;
    // Whether a usable pattern matches text, UTF-8 without zero bytes and
    // ending in one. A pattern that matches the empty string and is not
    // anchored at both ends matches every string without the engine, which
    // finds no empty match.
    bool matches(const char* text) const;

private:
    struct Engine;

    bool scan();
    // Compiles the pattern with the engine, within a memory budget.
    void compile();

    std::unique_ptr<Engine> mEngine;  // kept for a usable pattern
    std::string mText;
    std::string mUsableReason;
    bool mAnchoredAtStart = false;
    bool mAnchoredAtEnd = false;
    bool mMatchesEverything = false;
};

}  // namespace vuk::json
