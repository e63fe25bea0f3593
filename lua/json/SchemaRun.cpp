/*
 * Validates one JSON value against compiled schema nodes and records the first failure. check
 * tests the type, hands the value to the node's part for its kind when one exists, then runs the
 * schemas applied to the whole value. Members and elements go through check, which reports, while
 * whole-value schemas go through passes, which silences reporting and restores the path. enter and
 * leave keep mPath on the value being visited, and fail writes it out.
 */
#include "SchemaRun.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "vuk/lua/json/Utf8.h"

namespace vuk::json {
namespace {

// Numbers are compared as long double, which holds every int64, uint64 and
// double exactly on x86-64.
static_assert(std::numeric_limits<long double>::digits >= 64, "long double must hold every 64-bit integer");

// A number is an integer only when rapidjson holds it as a 64-bit integer; 2.0 parsed as a double
// is not one, so it fails type 'integer'.
bool isInteger(const Value& number) { return number.IsInt64() || number.IsUint64(); }

// Unsigned is tried first so values above INT64_MAX stay exact; a double converts last.
long double exact(const Value& number) {
    if (number.IsUint64()) {
        return static_cast<long double>(number.GetUint64());
    }
    if (number.IsInt64()) {
        return static_cast<long double>(number.GetInt64());
    }
    return static_cast<long double>(number.GetDouble());
}

bool isMultiple(const Value& number, const Value& divisor) {
    if (isInteger(number) && divisor.IsUint64()) {
        // Unsigned negation gives the magnitude without overflow: -12 becomes 12 and INT64_MIN
        // becomes 2^63. With divisor 4, 12 % 4 = 0 passes.
        uint64_t magnitude =
            number.IsUint64() ? number.GetUint64() : 0 - static_cast<uint64_t>(number.GetInt64());
        return magnitude % divisor.GetUint64() == 0;
    }
    // Any other pair, such as a fractional divisor, takes the remainder in doubles: 7.5 and 2.5
    // give q = 3 and remainder 0, a pass; 7 and 2.5 leave 2, a failure.
    double a = std::fabs(number.GetDouble());
    double b = std::fabs(divisor.GetDouble());
    double q = std::floor(a / b);
    return a - q * b <= 0.0;
}

unsigned typeOf(const Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            return SchemaNode::Null;
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return SchemaNode::Boolean;
        case rapidjson::kObjectType:
            return SchemaNode::Object;
        case rapidjson::kArrayType:
            return SchemaNode::Array;
        case rapidjson::kStringType:
            return SchemaNode::String;
        default:
            // An integer carries both bits, so 'number' accepts it: 3 gives 4|16 = 20, which meets
            // a node typed Number (16).
            return isInteger(value) ? SchemaNode::Integer | SchemaNode::Number : SchemaNode::Number;
    }
}

std::string_view view(const Value& string) { return {string.GetString(), string.GetStringLength()}; }

// The code points of clean UTF-8: the bytes that start one.
uint64_t codePoints(const char* text, size_t length) {
    uint64_t count = 0;
    for (size_t i = 0; i < length; ++i) {
        // Counts each byte that is not a continuation byte (10xxxxxx): "é" as C3 A9 gives 1.
        count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    return count;
}

// A string as the regular expressions and length keywords read it: UTF-8
// without zero bytes, each stray byte and zero byte counting as U+FFFD.
class CleanText {
public:
    // Copies only when the string is not already clean; otherwise mText points into the value,
    // with no allocation.
    explicit CleanText(const Value& string) : mText(string.GetString()), mLength(string.GetStringLength()) {
        if (!isCleanUtf8(mText, mLength, false)) {
            mClean = cleanUtf8(mText, mLength);
            mText = mClean.c_str();
            mLength = mClean.size();
        }
    }
    const char* text() const { return mText; }
    size_t length() const { return mLength; }

private:
    std::string mClean;
    const char* mText;
    size_t mLength;
};

}  // namespace

bool SchemaRun::check(const SchemaNode& node, const Value& value) {
    // Null and booleans have no part of their own and go straight to the applied schemas.
    if ((node.types & typeOf(value)) == 0) {
        return fail("type", node);
    }
    bool valid = true;
    switch (value.GetType()) {
        case rapidjson::kNumberType:
            valid = !node.numbers || checkNumber(node, *node.numbers, value);
            break;
        case rapidjson::kStringType:
            valid = !node.strings || checkString(node, *node.strings, value);
            break;
        case rapidjson::kObjectType:
            valid = !node.objects || checkObject(node, *node.objects, value);
            break;
        case rapidjson::kArrayType:
            valid = !node.arrays || checkArray(node, *node.arrays, value);
            break;
        default:
            break;
    }
    // Applied schemas run only after the value's own keywords pass.
    return valid && (!node.applied || checkApplied(node, *node.applied, value));
}

bool SchemaRun::checkNumber(const SchemaNode& node, const SchemaNode::Numbers& numbers, const Value& value) {
    if (numbers.minimum) {
        // With maximum 9007199254740992 and the uint64 value 9007199254740993, doubles would round
        // both alike and pass; long double tells them apart and fails.
        long double bound = exact(*numbers.minimum);
        long double number = exact(value);
        if (numbers.exclusiveMinimum ? number <= bound : number < bound) {
            return fail("minimum", node);
        }
    }
    if (numbers.maximum) {
        long double bound = exact(*numbers.maximum);
        long double number = exact(value);
        if (numbers.exclusiveMaximum ? number >= bound : number > bound) {
            return fail("maximum", node);
        }
    }
    if (numbers.multipleOf && !isMultiple(value, *numbers.multipleOf)) {
        return fail("multipleOf", node);
    }
    return true;
}

bool SchemaRun::checkString(const SchemaNode& node, const SchemaNode::Strings& strings, const Value& value) {
    // With default bounds and no pattern, the string is not even cleaned.
    bool counted = strings.minLength > 0 || strings.maxLength != UINT64_MAX;
    if (!counted && !strings.pattern) {
        return true;
    }
    CleanText clean(value);
    if (counted) {
        uint64_t length = codePoints(clean.text(), clean.length());
        if (length < strings.minLength) {
            return fail("minLength", node);
        }
        if (length > strings.maxLength) {
            return fail("maxLength", node);
        }
    }
    if (strings.pattern && !strings.pattern->matches(clean.text())) {
        return fail("pattern", node);
    }
    return true;
}

bool SchemaRun::checkObject(const SchemaNode& node, const SchemaNode::Objects& objects, const Value& object) {
    // Each name is looked up once, collecting its required and dependency indexes, and each member
    // is checked fully before the next; counts, 'required' and 'dependencies' follow, so a failing
    // member is reported first.
    std::vector<int> required;
    std::vector<int> triggered;
    std::vector<const SchemaNode*> matched;
    for (const auto& member : object.GetObject()) {
        const SchemaNode::Name* name = nullptr;
        if (!objects.names.empty()) {
            auto found = objects.names.find(view(member.name));
            name = found == objects.names.end() ? nullptr : &found->second;
        }
        if (name && name->required >= 0) {
            required.push_back(name->required);
        }
        if (name && name->dependency >= 0) {
            triggered.push_back(name->dependency);
        }
        if (!checkMember(node, objects, member, name, matched)) {
            return false;
        }
    }
    if (!checkRequired(node, objects, required)) {
        return false;
    }
    if (object.MemberCount() < objects.minProperties) {
        return fail("minProperties", node);
    }
    if (object.MemberCount() > objects.maxProperties) {
        return fail("maxProperties", node);
    }
    return checkDependencies(node, objects, object, triggered);
}

// A member's value against its property schema, or else the
// 'additionalProperties' one, unless a pattern matches its name; then
// against the schema of each pattern that matches.
bool SchemaRun::checkMember(const SchemaNode& node, const SchemaNode::Objects& objects,
                            const Value::Member& member, const SchemaNode::Name* name,
                            std::vector<const SchemaNode*>& matched) {
    matched.clear();
    if (!objects.patternProperties.empty()) {
        CleanText clean(member.name);
        for (const SchemaNode::PatternSchema& entry : objects.patternProperties) {
            if (entry.pattern.matches(clean.text())) {
                matched.push_back(entry.schema);
            }
        }
    }
    // The step is taken before any failure, so the reported location names the member, also for
    // 'additionalProperties'.
    enter(member.name);
    const SchemaNode* schema = name ? name->property : nullptr;
    // A name known only through 'required' or 'dependencies' has no property schema and counts as
    // additional: with required ["x"], no pattern and additionalProperties false, member x fails
    // here.
    if (!schema && matched.empty()) {
        if (!objects.additionalProperties) {
            return fail("additionalProperties", node);
        }
        schema = objects.additionalPropertiesSchema;
    }
    // This schema reports its own failures; pattern schemas go through passes, so theirs report as
    // 'patternProperties' here.
    if (schema && !check(*schema, member.value)) {
        return false;
    }
    for (const SchemaNode* patternSchema : matched) {
        if (!passes(*patternSchema, member.value)) {
            return fail("patternProperties", node);
        }
    }
    // Only a passing member leaves; a failing one keeps its step for fail, or for passes to cut
    // back.
    leave();
    return true;
}

// present: the index of each required name among the object's members,
// repeated where a name is (in a document with repeated names).
bool SchemaRun::checkRequired(const SchemaNode& node, const SchemaNode::Objects& objects,
                              const std::vector<int>& present) {
    // Required ["a","b"] and members a, a give present {0,0}: size 2 passes this test, but one
    // distinct index fails 'required'.
    if (present.size() < objects.requiredCount) {
        return fail("required", node);
    }
    std::vector<bool> seen(objects.requiredCount);
    size_t distinct = 0;
    for (int index : present) {
        if (!seen[index]) {
            seen[index] = true;
            ++distinct;
        }
    }
    return distinct == objects.requiredCount || fail("required", node);
}

bool SchemaRun::checkDependencies(const SchemaNode& node, const SchemaNode::Objects& objects,
                                  const Value& object, const std::vector<int>& triggered) {
    std::unordered_set<std::string_view> names;
    for (int index : triggered) {
        const SchemaNode::Dependency& dependency = objects.dependencies[index];
        // A dependency schema applies to the whole object and reports as 'dependencies'.
        if (dependency.schema && !passes(*dependency.schema, object)) {
            return fail("dependencies", node);
        }
        // Member names are gathered at most once per object, and only for a dependency that lists
        // names.
        if (!dependency.names.empty() && names.empty()) {
            names.reserve(object.MemberCount());
            for (const auto& member : object.GetObject()) {
                names.insert(view(member.name));
            }
        }
        for (std::string_view needed : dependency.names) {
            if (names.count(needed) == 0) {
                return fail("dependencies", node);
            }
        }
    }
    return true;
}

bool SchemaRun::checkArray(const SchemaNode& node, const SchemaNode::Arrays& arrays, const Value& array) {
    std::optional<ValueSet> seen;
    if (arrays.uniqueItems) {
        seen.emplace(array);
    }
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i) {
        enter(i);
        // Without a tuple 'items' covers every element; with one, an index past it fails or takes
        // 'additionalItems': a tuple of 2, additionalItems false and 3 elements fail at /2. A null
        // schema lets the element pass.
        const SchemaNode* schema = arrays.items;
        if (arrays.tupleItems && i < arrays.tuple.size()) {
            schema = arrays.tuple[i];
        } else if (arrays.tupleItems && !arrays.additionalItems) {
            return fail("additionalItems", node);
        } else if (arrays.tupleItems) {
            schema = arrays.additionalItemsSchema;
        }
        if (schema && !check(*schema, array[i])) {
            return false;
        }
        if (arrays.uniqueItems && !seen->insert(i)) {
            return fail("uniqueItems", node);
        }
        leave();
    }
    // Counts come after the elements, so a failing element is reported first.
    if (array.Size() < arrays.minItems) {
        return fail("minItems", node);
    }
    if (array.Size() > arrays.maxItems) {
        return fail("maxItems", node);
    }
    return true;
}

bool SchemaRun::checkApplied(const SchemaNode& node, const SchemaNode::Applied& applied, const Value& value) {
    // Nested schemas run through passes, so any failure inside reports as this keyword at this
    // node.
    if (applied.enumValues && !applied.enumValues->contains(value)) {
        return fail("enum", node);
    }
    for (const SchemaNode* schema : applied.allOf) {
        if (!passes(*schema, value)) {
            return fail("allOf", node);
        }
    }
    if (!applied.anyOf.empty() &&
        std::none_of(applied.anyOf.begin(), applied.anyOf.end(),
                     [&](const SchemaNode* schema) { return passes(*schema, value); })) {
        return fail("anyOf", node);
    }
    if (!applied.oneOf.empty()) {
        int passing = 0;
        for (const SchemaNode* schema : applied.oneOf) {
            passing += passes(*schema, value) ? 1 : 0;
            // A second pass already fails, so of three branches where the first two pass, the
            // third is never tried.
            if (passing > 1) {
                break;
            }
        }
        if (passing != 1) {
            return fail("oneOf", node);
        }
    }
    if (applied.notSchema && passes(*applied.notSchema, value)) {
        return fail("not", node);
    }
    return true;
}

size_t SchemaRun::AppliedHash::operator()(const Applied& applied) const {
    return std::hash<const void*>()(applied.node) * 31 + std::hash<const void*>()(applied.value);
}

bool SchemaRun::passes(const SchemaNode& node, const Value& value) {
    // Only containers are remembered, as their checks can descend far. Keys are addresses, so
    // nodes and value must stay put during a run.
    bool remembered = value.IsObject() || value.IsArray();
    if (remembered) {
        auto found = mPassed.find({&node, &value});
        if (found != mPassed.end()) {
            return found->second;
        }
    }
    // Reporting is off for the nested check and restored after it.
    JsonSchema::Failure* failure = std::exchange(mFailure, nullptr);
    size_t depth = mPath.size();
    bool passed = check(node, value);
    // A failure returns without leaving the steps it took.
    mPath.resize(depth);
    mFailure = failure;
    if (remembered) {
        mPassed.emplace(Applied{&node, &value}, passed);
    }
    return passed;
}

bool SchemaRun::fail(const char* keyword, const SchemaNode& node) {
    // Always returns false so callers can return it; the location is rebuilt from "#" and each
    // step only while a failure record is set.
    if (mFailure) {
        std::string& location = mFailure->valueLocation;
        location = "#";
        for (const Step& step : mPath) {
            if (step.name) {
                appendPointerToken(location, step.name->GetString(), step.name->GetStringLength());
            } else {
                location += "/" + std::to_string(step.index);
            }
        }
        mFailure->keyword = keyword;
        mFailure->schemaLocation = node.location();
    }
    return false;
}

}  // namespace vuk::json
