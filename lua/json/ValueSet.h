#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vuk/lua/json/Json.h"

namespace vuk::json {

// A set of JSON values under draft-04 equality: numbers are equal by value
// (1 and 1.0, 0 and -0.0), object members in any order. Values are hashed
// from that canonical form and compared exactly when their hashes meet, so
// looking one up takes time linear in its size. Open addressing in one
// array of 8-byte slots, made once for all the elements of an array: a set of
// many small values costs no allocation per value. The array must outlive
// the set.
class ValueSet {
public:
    // An empty set that takes elements of array.
    explicit ValueSet(const Value& array);

    // Adds the array's element at index; false when an equal value is in
    // the set already.
    bool insert(rapidjson::SizeType index);
    bool contains(const Value& value) const;

    static bool equal(const Value& a, const Value& b);

private:
    static uint64_t hash(const Value& value);

    // An element's index plus one (0: a free slot) and the high half of its
    // hash, which the low half chose the slot by.
    struct Slot {
        uint32_t element;
        uint32_t hash;
    };

    // The slot holding a value equal to value, or the free one where it goes.
    size_t find(const Value& value, uint64_t hash) const;

    const Value& mArray;
    std::vector<Slot> mSlots;  // a power of two in size, at most 3/4 used
};

}  // namespace vuk::json
