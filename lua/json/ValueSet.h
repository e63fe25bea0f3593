#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "vuk/lua/json/Json.h"

namespace vuk::json {

// A set of JSON values under draft-04 equality: numbers are equal by value
// (1 and 1.0, 0 and -0.0), object members in any order. Values are hashed
// from that canonical form and compared exactly when their hashes meet, so
// looking one up takes time linear in its size. Holds pointers: the values
// must outlive the set.
class ValueSet {
public:
    ValueSet() = default;
    explicit ValueSet(size_t expected) { mValues.reserve(expected); }

    // False when an equal value is in the set already.
    bool insert(const Value& value) { return mValues.insert(&value).second; }
    bool contains(const Value& value) const { return mValues.count(&value) != 0; }

    static uint64_t hash(const Value& value);
    static bool equal(const Value& a, const Value& b);

private:
    struct Hash {
        size_t operator()(const Value* value) const { return static_cast<size_t>(hash(*value)); }
    };
    struct Equal {
        bool operator()(const Value* a, const Value* b) const { return equal(*a, *b); }
    };

    std::unordered_set<const Value*, Hash, Equal> mValues;
};

}  // namespace vuk::json
