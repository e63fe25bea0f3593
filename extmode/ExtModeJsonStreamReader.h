#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ExtModeFieldWriter.h"
#include "ExtModeReplyLayout.h"

class ExtModePayloadBuilder;

// Converts a host reply in one pass of the parser, straight into the payload,
// as long as the text gives "Command" first and the other members in the
// order of the layout, as hosts write them. Any other text is left to a
// document, which takes members in any order.
class ExtModeJsonStreamReader {
public:
    enum class Result { Converted, Refused, NeedsDocument };

    explicit ExtModeJsonStreamReader(ExtModePayloadBuilder& payload);

    Result read(const std::string& json);

    // The parser's events; false stops it.
    bool Null();
    bool Bool(bool value);
    bool Int(int value);
    bool Uint(unsigned value);
    bool Int64(std::int64_t value);
    bool Uint64(std::uint64_t value);
    bool Double(double value);
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy);
    bool String(const char* text, rapidjson::SizeType length, bool copy);
    bool StartObject();
    bool Key(const char* text, rapidjson::SizeType length, bool copy);
    bool EndObject(rapidjson::SizeType count);
    bool StartArray();
    bool EndArray(rapidjson::SizeType count);

private:
    // Where in the text the reader is.
    enum class State { Root, FirstKey, Command, Member, Value, Elements, Skipping, Done };

    bool scalar(const rapidjson::Value& value);
    bool start(bool array);
    bool end(rapidjson::SizeType count);
    bool command(const rapidjson::Value& value);
    bool startArray();
    bool endArray(rapidjson::SizeType count);
    bool endObject();
    bool member(const char* key, rapidjson::SizeType length);
    bool laterField(const char* key, rapidjson::SizeType length) const;
    void nextField();

    ExtModePayloadBuilder& mPayload;
    ExtModeFieldWriter mWriter;
    State mState = State::Root;
    const std::vector<ExtModeReplyLayout::Field>* mFields = nullptr;
    // The field whose value comes next or is being read.
    std::size_t mField = 0;
    // Where the element count of a counted array goes once it is known.
    std::size_t mCountOffset = 0;
    rapidjson::SizeType mSignals = 0;
    // Nesting inside a member that is not read.
    unsigned mSkipDepth = 0;
};
