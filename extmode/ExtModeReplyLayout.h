#pragma once

#include <cstddef>
#include <vector>

// The members of each reply a host may send, in the order their values follow
// the code in the payload, and how each one is laid out there.
class ExtModeReplyLayout {
public:
    enum class Kind {
        Int,           // JSON integer within 32 bits, as i32
        Real64,        // number written with a fraction or exponent, as f64
        Number32,      // any number, as f32
        Real32,        // number written with a fraction or exponent, as f32
        Text,          // string up to a first zero byte: i32 byte count, then the bytes
        CountedInts,   // array of integers: i32 element count n, then each as i32
        SignalInts,    // array of exactly n integers, each as i32
        SignalFloats,  // array of exactly n numbers, each as f32
        Floats         // array of numbers, each as f32
    };

    struct Field {
        const char* key;
        Kind kind;
    };

    // Null for a code that the host does not send.
    static const std::vector<Field>* fields(int code);

    static bool isArray(Kind kind);
    // One of the arrays with an element per signal.
    static bool isSignalArray(Kind kind);
};
