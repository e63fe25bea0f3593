/*
 * Puts one JSON value into the payload according to its field kind, returning false on a value of
 * the wrong JSON type so the caller can stop. Array kinds are refused by scalar and go through
 * element instead, and text goes out as an int32 length followed by its bytes.
 */
#include "ExtModeFieldWriter.h"

#include <cstring>

ExtModeFieldWriter::ExtModeFieldWriter(ExtModePayloadBuilder& payload) : mPayload(payload) {}

bool ExtModeFieldWriter::scalar(Kind kind, const rapidjson::Value& value) {
    switch (kind) {
        case Kind::Int:
            return putInt(value);
        case Kind::Number32:
            return putFloat(value);
        case Kind::Real64:
        case Kind::Real32:
            return putReal(kind, value);
        case Kind::Text:
            return putText(value);
        default:
            return false;
    }
}

// A real is a number written with a fraction or an exponent.
bool ExtModeFieldWriter::putReal(Kind kind, const rapidjson::Value& value) {
    // An integer literal such as 3 is held as an int, not a double, so a real field given 3 is
    // refused while 3.0 is taken.
    if (!value.IsDouble()) {
        return false;
    }
    if (kind == Kind::Real64) {
        mPayload.put(value.GetDouble());
    } else {
        mPayload.put(toFloat(value.GetDouble()));
    }
    return true;
}

bool ExtModeFieldWriter::putText(const rapidjson::Value& value) {
    if (!value.IsString()) {
        return false;
    }
    const char* text = value.GetString();
    // A zero byte ends the text.
    const std::size_t length = strnlen(text, value.GetStringLength());
    // For the 4 bytes "ab\0c" this puts 2, then "ab" with no terminator.
    mPayload.put(static_cast<std::int32_t>(length));
    mPayload.putBytes(text, length);
    return true;
}
