#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ExtModePayloadReader.h"

// Writes the JSON form of a message payload, members in wire order. Counts are
// checked against the payload: a short payload makes the conversion fail.
class ExtModeJsonWriter {
public:
    explicit ExtModeJsonWriter(const std::vector<char>& payload);

    bool write(int code, std::string& json);

private:
    bool writeFields(int code);
    bool writeScopeRequest();
    bool writeValuesRequest();
    bool writeInfoReply(bool versioned);
    bool writeScopeDataReply();
    bool writeErrorMessageReply();
    bool writeMultiRateScopeDataReply();

    bool intField(const char* key, std::int32_t* value = nullptr);
    bool floatField(const char* key);
    bool doubleField(const char* key);
    bool textField(const char* key);
    bool count(std::int32_t& n, std::size_t elementSize);
    bool intArray(const char* key, std::int32_t n, std::int64_t* sum = nullptr);
    bool floatArray(const char* key, std::int64_t n);
    bool doubleArray(const char* key, std::int32_t n);
    void real(double value);

    ExtModePayloadReader mReader;
    rapidjson::StringBuffer mBuffer;
    rapidjson::Writer<rapidjson::StringBuffer> mWriter;
};
