#pragma once

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "ExtModeFieldWriter.h"
#include "ExtModeReplyLayout.h"

class ExtModePayloadBuilder;

// Converts a host reply by way of a parsed document: members in any order,
// the first of each name counting, every member and array element checked.
class ExtModeJsonReader {
public:
    // Refused: nothing was put. Incomplete: the code and some fields were.
    enum class Result { Refused, Incomplete, Converted };

    explicit ExtModeJsonReader(ExtModePayloadBuilder& payload);

    Result read(const std::string& json);

private:
    using Field = ExtModeReplyLayout::Field;
    using Fields = std::vector<Field>;

    bool readFields(const rapidjson::Value& object, int code);
    bool readField(ExtModeReplyLayout::Kind kind, const rapidjson::Value& value);
    bool signalArraysMatch(const rapidjson::Value& object, Fields::const_iterator field,
                           Fields::const_iterator end) const;
    static const rapidjson::Value* member(const rapidjson::Value& object, const char* key);

    ExtModePayloadBuilder& mPayload;
    ExtModeFieldWriter mWriter;
    rapidjson::SizeType mSignals = 0;
};
