#include "ExtModeJsonReader.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "ExtModeMessage.h"

namespace {

// Narrowing a double outside the float range is undefined; saturate as IEEE does.
float toFloat(double value) {
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);
}

// A real is a number written with a fraction or an exponent.
bool isReal(const rapidjson::Value& value) { return value.IsDouble(); }

}  // namespace

ExtModeJsonReader::ExtModeJsonReader(const rapidjson::Value& object, ExtModeMessage& message)
    : mObject(object), mMessage(message) {}

bool ExtModeJsonReader::read(int code) {
    switch (code) {
        case EmptyCommand:
            return true;
        case InfoReply:
            return readInfoReply(false);
        case ScopeDataReply:
            return readScopeDataReply();
        case ErrorCodeReply:
            return appendInt("ErrorCode");
        case ErrorMessageReply:
            return appendText("ErrorMessage");
        case MultiRateScopeDataReply:
            return readMultiRateScopeDataReply();
        case VersionedInfoReply:
            return readInfoReply(true);
        default:
            // Requests come from TALVO only; other codes do not exist.
            return false;
    }
}

bool ExtModeJsonReader::readInfoReply(bool versioned) {
    return appendDouble("BaseTimeStep", true) && appendText("Checksum") && appendInt("NumSignals") &&
           appendInt("NumParameters") && (!versioned || appendInt("Version"));
}

bool ExtModeJsonReader::readScopeDataReply() {
    if (!(appendInt("TransactionId") && appendInt("ErrorCode") && appendInt("NumSamples") &&
          appendFloat("SampleTime", false))) {
        return false;
    }
    const rapidjson::Value* signals = array("Signals");
    if (!signals) {
        return false;
    }
    mMessage.pushInt(static_cast<int>(signals->Size()));
    if (!appendInts(*signals)) {
        return false;
    }
    const rapidjson::Value* samples = array("Samples");
    return samples && appendFloats(*samples);
}

bool ExtModeJsonReader::readMultiRateScopeDataReply() {
    if (!(appendInt("TransactionId") && appendInt("ErrorCode"))) {
        return false;
    }
    const rapidjson::Value* signals = array("Signals");
    const rapidjson::Value* numSamples = array("NumSamples");
    const rapidjson::Value* phaseShifts = array("PhaseShifts");
    const rapidjson::Value* sampleTimes = array("SampleTimes");
    const rapidjson::Value* samples = array("Samples");
    if (!signals) {
        return false;
    }
    const rapidjson::SizeType n = signals->Size();
    mMessage.pushInt(static_cast<int>(n));
    if (!appendInts(*signals) || !numSamples || numSamples->Size() != n || !phaseShifts ||
        phaseShifts->Size() != n || !sampleTimes || sampleTimes->Size() != n) {
        return false;
    }
    return appendInts(*numSamples) && appendFloats(*phaseShifts) && appendFloats(*sampleTimes) && samples &&
           appendFloats(*samples) && appendFloat("TriggerDelay", true);
}

const rapidjson::Value* ExtModeJsonReader::member(const char* key) const {
    const auto found = mObject.FindMember(key);
    return found == mObject.MemberEnd() ? nullptr : &found->value;
}

const rapidjson::Value* ExtModeJsonReader::array(const char* key) const {
    const rapidjson::Value* value = member(key);
    return value && value->IsArray() ? value : nullptr;
}

bool ExtModeJsonReader::appendInt(const char* key) {
    const rapidjson::Value* value = member(key);
    if (!value || !value->IsInt()) {
        return false;
    }
    mMessage.pushInt(value->GetInt());
    return true;
}

bool ExtModeJsonReader::appendFloat(const char* key, bool realOnly) {
    const rapidjson::Value* value = member(key);
    if (!value || !value->IsNumber() || (realOnly && !isReal(*value))) {
        return false;
    }
    mMessage.pushFloat(toFloat(value->GetDouble()));
    return true;
}

bool ExtModeJsonReader::appendDouble(const char* key, bool realOnly) {
    const rapidjson::Value* value = member(key);
    if (!value || !value->IsNumber() || (realOnly && !isReal(*value))) {
        return false;
    }
    mMessage.pushDouble(value->GetDouble());
    return true;
}

bool ExtModeJsonReader::appendText(const char* key) {
    const rapidjson::Value* value = member(key);
    if (!value || !value->IsString()) {
        return false;
    }
    const char* text = value->GetString();
    // A zero byte ends the text.
    const std::size_t length = strnlen(text, value->GetStringLength());
    mMessage.pushInt(static_cast<int>(length));
    mMessage.pushData(text, length);
    return true;
}

bool ExtModeJsonReader::appendInts(const rapidjson::Value& elements) {
    for (const rapidjson::Value& element : elements.GetArray()) {
        if (!element.IsInt()) {
            return false;
        }
        mMessage.pushInt(element.GetInt());
    }
    return true;
}

bool ExtModeJsonReader::appendFloats(const rapidjson::Value& elements) {
    for (const rapidjson::Value& element : elements.GetArray()) {
        if (!element.IsNumber()) {
            return false;
        }
        mMessage.pushFloat(toFloat(element.GetDouble()));
    }
    return true;
}
