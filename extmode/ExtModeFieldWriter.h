#pragma once

#include <rapidjson/document.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "ExtModePayloadBuilder.h"
#include "ExtModeReplyLayout.h"

// Puts JSON values into a payload as the fields of a reply lay them out,
// refusing a value of the wrong type. Both ways of reading host text, from a
// document and straight from the parser, go through it.
class ExtModeFieldWriter {
public:
    using Kind = ExtModeReplyLayout::Kind;

    explicit ExtModeFieldWriter(ExtModePayloadBuilder& payload);

    // The value of a field that is not an array.
    bool scalar(Kind kind, const rapidjson::Value& value);
    // One element of an array field. Here, so that the parser's number
    // events come down to putting the number: a reply is mostly elements.
    bool element(Kind kind, const rapidjson::Value& value) {
        switch (kind) {
            case Kind::CountedInts:
            case Kind::SignalInts:
                return putInt(value);
            case Kind::SignalFloats:
            case Kind::Floats:
                return putFloat(value);
            default:
                return false;
        }
    }

private:
    // Narrowing a double outside the float range is undefined; saturate as IEEE does.
    static float toFloat(double value) {
        if (value > FLT_MAX) {
            return HUGE_VALF;
        }
        if (value < -FLT_MAX) {
            return -HUGE_VALF;
        }
        return static_cast<float>(value);
    }

    bool putInt(const rapidjson::Value& value) {
        if (!value.IsInt()) {
            return false;
        }
        mPayload.put(static_cast<std::int32_t>(value.GetInt()));
        return true;
    }

    bool putFloat(const rapidjson::Value& value) {
        if (!value.IsNumber()) {
            return false;
        }
        mPayload.put(toFloat(value.GetDouble()));
        return true;
    }

    bool putReal(Kind kind, const rapidjson::Value& value);
    bool putText(const rapidjson::Value& value);

    ExtModePayloadBuilder& mPayload;
};
