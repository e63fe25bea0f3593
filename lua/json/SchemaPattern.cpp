#include "SchemaPattern.h"

#include <rapidjson/internal/regex.h>

#include <cstdlib>
#include <new>

#include "vuk/lua/json/Utf8.h"

namespace vuk::json {
namespace {

// The largest block the engine may allocate while compiling: 16384 states.
// It bounds memory and the depth of the engine's recursion over its states.
constexpr size_t kLargestBlock = 256 * 1024;

struct PatternTooLarge {};

// malloc with a limit on each block; only growing blocks can exceed it, so a
// throw never leaves a block of the engine unowned.
class BudgetAllocator {
public:
    static const bool kNeedFree = true;

    void* Malloc(size_t size) { return size ? checked(std::malloc(size)) : nullptr; }
    void* Realloc(void* original, size_t, size_t newSize) {
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        if (newSize > kLargestBlock) {
            throw PatternTooLarge();
        }
        return checked(std::realloc(original, newSize));
    }
    static void Free(void* pointer) { std::free(pointer); }

private:
    static void* checked(void* memory) {
        if (!memory) {
            throw std::bad_alloc();
        }
        return memory;
    }
};

using Regex = rapidjson::internal::GenericRegex<rapidjson::UTF8<>, BudgetAllocator>;

// Escapes the engine knows; inside a class also \b (backspace).
bool supportedEscape(char c, bool inClass) {
    static const std::string kEscapes = "^$|()?*+.[]{}\\fnrtv";
    return c != '\0' && (kEscapes.find(c) != std::string::npos || (inClass && c == 'b'));
}

}  // namespace

struct SchemaPattern::Engine {
    // Each of the engine's stacks makes its own allocator.
    explicit Engine(const char* text) : regex(text, nullptr) {}
    Regex regex;
};

SchemaPattern::~SchemaPattern() = default;

SchemaPattern::SchemaPattern(SchemaPattern&&) noexcept = default;

SchemaPattern& SchemaPattern::operator=(SchemaPattern&&) noexcept = default;

bool SchemaPattern::matches(const char* text) const {
    return mMatchesEverything || mEngine->regex.Search(text);
}

SchemaPattern::SchemaPattern(const char* text, size_t length) : mText(text, length) {
    if (!isCleanUtf8(text, length, false)) {
        mUsableReason = "is not UTF-8 without zero bytes";
        return;
    }
    if (scan()) {
        compile();
    }
}

bool SchemaPattern::usable(std::string& reason) const {
    reason = mUsableReason;
    return reason.empty();
}

// Finds what the engine would read differently from ECMA-262.
bool SchemaPattern::scan() {
    size_t length = mText.size();
    bool inClass = false;
    bool alternation = false;
    int depth = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = mText[i];
        char next = i + 1 < length ? mText[i + 1] : '\0';
        if (c == '\\') {
            if (!supportedEscape(next, inClass)) {
                mUsableReason = std::string("uses the escape '\\") + next + "', which is not supported";
                return false;
            }
            ++i;
        } else if (inClass) {
            inClass = c != ']';
        } else if (c == '[') {
            inClass = true;
        } else if (c == '(' && next == '?') {
            mUsableReason = "uses a group beginning with '(?', which is not supported";
            return false;
        } else if (c == '(' || c == ')') {
            depth += c == '(' ? 1 : -1;
        } else if (c == '|' && depth == 0) {
            alternation = true;
        } else if ((c == '^' && i != 0) || (c == '$' && i + 1 != length)) {
            mUsableReason = std::string("uses '") + c + "' inside the pattern; it is supported only at its " +
                            (c == '^' ? "start" : "end");
            return false;
        } else if (c == '$') {
            mAnchoredAtEnd = true;
        }
    }
    mAnchoredAtStart = length > 0 && mText[0] == '^';
    if (alternation && (mAnchoredAtStart || mAnchoredAtEnd)) {
        mUsableReason = "anchors a '|' outside parentheses, which is not supported";
        return false;
    }
    return true;
}

void SchemaPattern::compile() {
    try {
        auto engine = std::make_unique<Engine>(mText.c_str());
        // The empty pattern is refused by the engine but means "anything".
        if (!engine->regex.IsValid() && !mText.empty()) {
            mUsableReason = "is not a regular expression the validator supports";
            return;
        }
        bool nullable = mText.empty() || engine->regex.Search("");
        mMatchesEverything = nullable && !(mAnchoredAtStart && mAnchoredAtEnd);
        mEngine = std::move(engine);
    } catch (const PatternTooLarge&) {
        mUsableReason = "is too large";
    }
}

}  // namespace vuk::json
