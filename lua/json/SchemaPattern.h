#pragma once

#include <cstddef>
#include <string>

namespace vuk::json {

// A regular expression of a schema ('pattern' or a 'patternProperties' name),
// measured against rapidjson's regex engine: a subset of ECMA-262 that
// rejects some patterns (\d, lookaround), reads others differently (an
// anchor inside an alternation anchors the whole pattern, a group opened with
// "(?" loses its meaning) and gets patterns that match the empty string wrong
// (it finds no empty match).
class SchemaPattern {
public:
    SchemaPattern(const char* text, size_t length);

    // False, with the reason, when the engine would reject the pattern, read
    // it differently from ECMA-262 or grow too large compiling it.
    bool usable(std::string& reason) const;
    // False, with the reason, only when compiling the pattern would take too
    // much memory (what matters where a pattern is compiled but never used).
    bool compilable(std::string& reason) const;
    // True for a usable pattern that matches every string: one that matches
    // the empty string and is not anchored at both ends.
    bool matchesEverything() const { return mMatchesEverything; }

private:
    bool scan();
    // Compiles the pattern with the engine, within a memory budget; readable
    // tells whether the scan found nothing against it.
    void compile(bool readable);

    std::string mText;
    std::string mUsableReason;
    std::string mCompilableReason;
    bool mAnchoredAtStart = false;
    bool mAnchoredAtEnd = false;
    bool mMatchesEverything = false;
};

}  // namespace vuk::json
