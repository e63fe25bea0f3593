/*
 * Converts a host reply while the parser runs, acting as its event handler: each event advances
 * mState, and values go straight into the payload through mWriter. The state runs from Root
 * through FirstKey to Command, then to Member. From Member, the key of the expected field leads to
 * Value, or to Elements for an array, and an unwanted key leads to Skipping. Each finished field
 * returns to Member, and the end of the root leads to Done. A handler returning false stops the
 * parse; read then reports NeedsDocument when the parser says a handler stopped it and Refused
 * otherwise, and by then the payload may already hold the code and earlier fields.
 */
#include "ExtModeJsonStreamReader.h"

#include <cstring>

#include "ExtModePayloadBuilder.h"
#include "ExtModeTextParser.h"

namespace {

using Kind = ExtModeReplyLayout::Kind;

// A member that is not read may nest this deep; deeper ones go to a document,
// which parses without recursion.
const unsigned kMaxSkipDepth = 32;

bool keyIs(const char* expected, const char* key, rapidjson::SizeType length) {
    // Keys arrive with a length and need not be zero-terminated, so the lengths are compared
    // before the bytes.
    return std::strlen(expected) == length && std::memcmp(expected, key, length) == 0;
}

}  // namespace

ExtModeJsonStreamReader::ExtModeJsonStreamReader(ExtModePayloadBuilder& payload)
    : mPayload(payload), mWriter(payload) {}

ExtModeJsonStreamReader::Result ExtModeJsonStreamReader::read(const std::string& json) {
    ExtModeTextParser<ExtModeJsonStreamReader> parser(*this);
    if (parser.parse<rapidjson::kParseDefaultFlags>(json)) {
        return Result::Converted;
    }
    return parser.stoppedByHandler() ? Result::NeedsDocument : Result::Refused;
}

bool ExtModeJsonStreamReader::Null() { return scalar(rapidjson::Value()); }

bool ExtModeJsonStreamReader::Bool(bool value) { return scalar(rapidjson::Value(value)); }

bool ExtModeJsonStreamReader::Int(int value) { return scalar(rapidjson::Value(value)); }

// The parser reports non-negative integers through Uint; a value below 2^31 also carries the int
// flag of rapidjson, so an int field still accepts it.
bool ExtModeJsonStreamReader::Uint(unsigned value) { return scalar(rapidjson::Value(value)); }

bool ExtModeJsonStreamReader::Int64(std::int64_t value) { return scalar(rapidjson::Value(value)); }

bool ExtModeJsonStreamReader::Uint64(std::uint64_t value) { return scalar(rapidjson::Value(value)); }

bool ExtModeJsonStreamReader::Double(double value) { return scalar(rapidjson::Value(value)); }

// Numbers are never handed over as text with the flags in use.
bool ExtModeJsonStreamReader::RawNumber(const char*, rapidjson::SizeType, bool) { return false; }

bool ExtModeJsonStreamReader::String(const char* text, rapidjson::SizeType length, bool) {
    // The value refers to the parser's text without copying, and it is used up before this
    // returns.
    return scalar(rapidjson::Value(rapidjson::StringRef(text, length)));
}

bool ExtModeJsonStreamReader::StartObject() { return start(false); }

bool ExtModeJsonStreamReader::Key(const char* text, rapidjson::SizeType length, bool) {
    switch (mState) {
        case State::FirstKey:
            mState = State::Command;
            // Any first key other than "Command" stops the parse, which sends the text to the
            // document path.
            return keyIs("Command", text, length);
        case State::Member:
            return member(text, length);
        case State::Skipping:
            return true;
        default:
            return false;
    }
}

bool ExtModeJsonStreamReader::EndObject(rapidjson::SizeType count) { return end(count); }

bool ExtModeJsonStreamReader::StartArray() { return start(true); }

bool ExtModeJsonStreamReader::EndArray(rapidjson::SizeType count) { return end(count); }

bool ExtModeJsonStreamReader::scalar(const rapidjson::Value& value) {
    switch (mState) {
        case State::Command:
            return command(value);
        case State::Value:
            if (!mWriter.scalar((*mFields)[mField].kind, value)) {
                return false;
            }
            nextField();
            return true;
        case State::Elements:
            // The state stays Elements, so each element is written as it arrives until the array
            // ends.
            return mWriter.element((*mFields)[mField].kind, value);
        case State::Skipping:
            // Depth 0 means the skipped member was a single value, so the next key may follow at
            // once.
            if (mSkipDepth == 0) {
                mState = State::Member;
            }
            return true;
        default:
            return false;
    }
}

bool ExtModeJsonStreamReader::start(bool array) {
    switch (mState) {
        case State::Root:
            mState = State::FirstKey;
            // The root has to be an object.
            return !array;
        case State::Value:
            // A field's value may be an array but never an object, and an array nested inside
            // Elements falls to default and stops the parse.
            return array && startArray();
        case State::Skipping:
            // Counts the levels inside a skipped member; opening a 33rd level stops the parse.
            return ++mSkipDepth <= kMaxSkipDepth;
        default:
            return false;
    }
}

// Arrays and objects end alike: a field's array only holds values.
bool ExtModeJsonStreamReader::end(rapidjson::SizeType count) {
    switch (mState) {
        case State::Skipping:
            // The skip ends when the container that opened it closes.
            if (--mSkipDepth == 0) {
                mState = State::Member;
            }
            return true;
        case State::Elements:
            return endArray(count);
        case State::Member:
            // In Member state, only the root object can be closing.
            return endObject();
        default:
            return false;
    }
}

bool ExtModeJsonStreamReader::command(const rapidjson::Value& value) {
    // A code that is not an int, or one with no layout, stops the parse before anything is put.
    mFields = value.IsInt() ? ExtModeReplyLayout::fields(value.GetInt()) : nullptr;
    if (!mFields) {
        return false;
    }
    mPayload.put(static_cast<std::int32_t>(value.GetInt()));
    mState = State::Member;
    return true;
}

bool ExtModeJsonStreamReader::startArray() {
    const Kind kind = (*mFields)[mField].kind;
    if (!ExtModeReplyLayout::isArray(kind)) {
        return false;
    }
    if (kind == Kind::CountedInts) {
        // The count is known only when the array ends, so a zero goes in now to be patched later:
        // Signals [4, 7] puts 0, 4, 7, then rewrites the 0 as 2.
        mCountOffset = mPayload.size();
        mPayload.put(std::int32_t{0});
    }
    mState = State::Elements;
    return true;
}

bool ExtModeJsonStreamReader::endArray(rapidjson::SizeType count) {
    const Kind kind = (*mFields)[mField].kind;
    if (kind == Kind::CountedInts) {
        mPayload.putAt(mCountOffset, static_cast<std::int32_t>(count));
        mSignals = count;
    } else if (ExtModeReplyLayout::isSignalArray(kind) && count != mSignals) {
        // With 2 signals counted, a signal array of three elements stops the parse here.
        return false;
    }
    nextField();
    return true;
}

bool ExtModeJsonStreamReader::endObject() {
    mState = State::Done;
    // The state becomes Done either way; the result is true only when every layout field was read,
    // so a reply that ends after two of three fields fails.
    return mField == mFields->size();
}

bool ExtModeJsonStreamReader::member(const char* key, rapidjson::SizeType length) {
    // The key of the field due next moves to reading its value.
    if (mField < mFields->size() && keyIs((*mFields)[mField].key, key, length)) {
        mState = State::Value;
        return true;
    }
    // A member ahead of its turn: only a document can take the text.
    if (laterField(key, length)) {
        return false;
    }
    // Unknown keys, keys that come after every field has been read, and repeats of fields already
    // read are all skipped, so the first occurrence of a repeated name counts, as in the document
    // path.
    mState = State::Skipping;
    mSkipDepth = 0;
    return true;
}

bool ExtModeJsonStreamReader::laterField(const char* key, rapidjson::SizeType length) const {
    for (std::size_t i = mField + 1; i < mFields->size(); ++i) {
        if (keyIs((*mFields)[i].key, key, length)) {
            return true;
        }
    }
    return false;
}

void ExtModeJsonStreamReader::nextField() {
    ++mField;
    mState = State::Member;
}
