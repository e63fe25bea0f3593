#pragma once

#include <rapidjson/document.h>

class ExtModeMessage;

// Appends the fields of a host reply, given as a parsed JSON object, to a
// message in wire order. Every member and array element is type-checked.
class ExtModeJsonReader {
public:
    ExtModeJsonReader(const rapidjson::Value& object, ExtModeMessage& message);

    bool read(int code);

private:
    bool readInfoReply(bool versioned);
    bool readScopeDataReply();
    bool readMultiRateScopeDataReply();

    const rapidjson::Value* member(const char* key) const;
    const rapidjson::Value* array(const char* key) const;
    bool appendInt(const char* key);
    bool appendFloat(const char* key, bool realOnly);
    bool appendDouble(const char* key, bool realOnly);
    bool appendText(const char* key);
    bool appendInts(const rapidjson::Value& elements);
    bool appendFloats(const rapidjson::Value& elements);

    const rapidjson::Value& mObject;
    ExtModeMessage& mMessage;
};
