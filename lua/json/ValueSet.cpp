/*
 * Hashes JSON values from a canonical form, in which numbers become a sign and magnitude or a
 * non-integral double, and compares values by type and content, recursing through arrays and
 * objects. ValueSet uses both for an open-addressed table. insert and contains hash a value, and
 * find walks the slots from the hash's low bits. At each used slot it checks the stored high half
 * first and calls equal only when that matches. Slots hold array indexes, so the table reads its
 * values back from the array it was built over.
 */
#include "ValueSet.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace vuk::json {
namespace {

// Objects up to this size are compared member by member, larger ones through
// a map of the other's members.
constexpr rapidjson::SizeType kSmallObject = 16;

// A number as draft-04 compares it: an integer (by sign and magnitude,
// whatever its representation) or a value that is no integer.
struct Number {
    // When true, negative and magnitude hold the value and real is unused; when false, only real
    // does.
    bool integral;
    bool negative;
    uint64_t magnitude;
    double real;

    bool operator==(const Number& other) const {
        if (integral != other.integral) {
            return false;
        }
        return integral ? negative == other.negative && magnitude == other.magnitude : real == other.real;
    }
};

Number canonical(const Value& value) {
    if (value.IsUint64()) {
        return {true, false, value.GetUint64(), 0};
    }
    if (value.IsInt64()) {
        int64_t i = value.GetInt64();
        // Subtracting from 0 in uint64_t avoids negating the most negative int64_t as a signed
        // value, so -9223372036854775808 gives the magnitude 9223372036854775808.
        uint64_t magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        return {true, i < 0, magnitude, 0};
    }
    double d = value.GetDouble();
    double magnitude = std::fabs(d);
    // A whole double below 2^64, such as 3.0, becomes the same integer as the int 3, while 2.5 or
    // 1e30 stays real.
    if (std::floor(magnitude) == magnitude && magnitude < 18446744073709551616.0) {
        // -0.0 is the integer 0.
        return {true, d < 0, static_cast<uint64_t>(magnitude), 0};
    }
    return {false, false, 0, d};
}

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

uint64_t hashNumber(const Value& value) {
    Number number = canonical(value);
    if (!number.integral) {
        uint64_t bits = 0;
        static_assert(sizeof(bits) == sizeof(number.real), "a double has 64 bits");
        std::memcpy(&bits, &number.real, sizeof(bits));
        // Non-integral doubles are hashed from their bits; equal reals share their bits because
        // -0.0 is taken as an integer before this point.
        return mix(bits ^ 0x5u);
    }
    // The sign goes in the lowest bit: 5 gives 10 and -5 gives 11, so integers equal under
    // canonical always hash alike.
    return mix(number.magnitude * 2 + (number.negative ? 1 : 0));
}

uint64_t hashString(const Value& value) {
    return std::hash<std::string_view>()(std::string_view(value.GetString(), value.GetStringLength()));
}

bool equalObjects(const Value& a, const Value& b) {
    if (a.MemberCount() != b.MemberCount()) {
        return false;
    }
    auto sameMember = [](const Value::Member& member, const Value& value) {
        return ValueSet::equal(member.value, value);
    };
    // Up to kSmallObject members, each is looked up in b with FindMember; past that, a map of b's
    // names keeps each lookup constant on average.
    if (a.MemberCount() <= kSmallObject) {
        for (const auto& member : a.GetObject()) {
            auto found = b.FindMember(member.name);
            if (found == b.MemberEnd() || !sameMember(member, found->value)) {
                return false;
            }
        }
        return true;
    }
    std::unordered_map<std::string_view, const Value*> members;
    members.reserve(b.MemberCount());
    for (const auto& member : b.GetObject()) {
        members.emplace(std::string_view(member.name.GetString(), member.name.GetStringLength()),
                        &member.value);
    }
    for (const auto& member : a.GetObject()) {
        auto found = members.find(std::string_view(member.name.GetString(), member.name.GetStringLength()));
        if (found == members.end() || !sameMember(member, *found->second)) {
            return false;
        }
    }
    return true;
}

bool equalArrays(const Value& a, const Value& b) {
    if (a.Size() != b.Size()) {
        return false;
    }
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
        if (!ValueSet::equal(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

ValueSet::ValueSet(const Value& array) : mArray(array) {
    size_t size = 8;
    // The size doubles from 8 until the array fills at most three quarters: 6 elements keep 8
    // slots, 7 take 16. Duplicates take no slot, so a free slot always remains and find's probe
    // ends.
    while (size * 3 < static_cast<size_t>(array.Size()) * 4) {
        size *= 2;
    }
    mSlots.assign(size, Slot{0, 0});
}

bool ValueSet::insert(rapidjson::SizeType index) {
    const Value& value = mArray[index];
    uint64_t h = hash(value);
    Slot& slot = mSlots[find(value, h)];
    // A used slot means find stopped at an equal value.
    if (slot.element != 0) {
        return false;
    }
    slot = {index + 1, static_cast<uint32_t>(h >> 32)};
    return true;
}

bool ValueSet::contains(const Value& value) const { return mSlots[find(value, hash(value))].element != 0; }

size_t ValueSet::find(const Value& value, uint64_t h) const {
    size_t mask = mSlots.size() - 1;
    auto tag = static_cast<uint32_t>(h >> 32);
    // Linear probing from the low bits; the loop ends only at a match or a free slot.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& slot = mSlots[i];
        if (slot.element == 0 || (slot.hash == tag && equal(mArray[slot.element - 1], value))) {
            return i;
        }
    }
}

uint64_t ValueSet::hash(const Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNumberType:
            return hashNumber(value);
        case rapidjson::kStringType:
            return hashString(value);
        case rapidjson::kArrayType: {
            // Elements are folded in order, so [1,2] and [2,1] hash apart, as equalArrays also
            // tells them apart.
            uint64_t h = mix(value.Size() + 0x6u);
            for (const Value& element : value.GetArray()) {
                h = mix(h ^ hash(element));
            }
            return h;
        }
        case rapidjson::kObjectType: {
            // A sum: members in any order give the same hash.
            uint64_t h = mix(value.MemberCount() + 0x7u);
            for (const auto& member : value.GetObject()) {
                // Each name is mixed with its own value's hash before the sum, so swapping values
                // between two keys changes the hash.
                h += mix(hashString(member.name) * 0x9e3779b97f4a7c15u ^ hash(member.value));
            }
            return h;
        }
        // Null, false and true are told apart by their type alone.
        default:
            return mix(static_cast<uint64_t>(value.GetType()));
    }
}

bool ValueSet::equal(const Value& a, const Value& b) {
    if (a.GetType() != b.GetType()) {
        return false;
    }
    switch (a.GetType()) {
        case rapidjson::kNumberType:
            return canonical(a) == canonical(b);
        case rapidjson::kStringType:
            return a.GetStringLength() == b.GetStringLength() &&
                   std::memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0;
        case rapidjson::kArrayType:
            return equalArrays(a, b);
        case rapidjson::kObjectType:
            return equalObjects(a, b);
        default:
            // The types already match, so two nulls, two trues or two falses are equal here.
            return true;
    }
}

}  // namespace vuk::json
