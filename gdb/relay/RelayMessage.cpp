/*
 * Builds and reads the one-key JSON lines passed from relay to loader, each ending in a newline.
 * Output and error text is Base64-encoded and wrapped with boost::format. Numbers are written
 * bare. Parsing uses rapidjson, tries the keys in a fixed order and returns the first match.
 */
#include "RelayMessage.h"

#include <rapidjson/document.h>

#include <boost/format.hpp>
#include <utility>

#include "Base64.h"

namespace {

const char* const kStdoutKey = "stdout";
const char* const kStderrKey = "stderr";
const char* const kErrorKey = "error";
const char* const kExitKey = "exit";
const char* const kSignalKey = "signal";

const char* keyOf(RelayMessage::Kind kind) {
    switch (kind) {
        case RelayMessage::Kind::Stdout:
            return kStdoutKey;
        case RelayMessage::Kind::Stderr:
            return kStderrKey;
        case RelayMessage::Kind::Error:
            return kErrorKey;
        case RelayMessage::Kind::Exit:
            return kExitKey;
        // Unknown falls through to the signal key; parse only asks for the five real kinds.
        default:
            return kSignalKey;
    }
}

// Base64 needs no escaping inside a JSON string.
std::string encodedLine(RelayMessage::Kind kind, const std::string& bytes) {
    // For example, output(Stdout, bytes) gives {"stdout":"<Base64 of bytes>"} plus a newline, so a
    // payload never holds a raw newline.
    return (boost::format("{\"%1%\":\"%2%\"}\n") % keyOf(kind) % base64Encode(bytes)).str();
}

bool hasString(const rapidjson::Document& document, const char* key) {
    const rapidjson::Value::ConstMemberIterator member = document.FindMember(key);
    return member != document.MemberEnd() && member->value.IsString();
}

bool hasInt(const rapidjson::Document& document, const char* key) {
    const rapidjson::Value::ConstMemberIterator member = document.FindMember(key);
    return member != document.MemberEnd() && member->value.IsInt();
}

}  // namespace

RelayMessage::RelayMessage(Kind kind, std::string text, int value)
    : mKind(kind), mText(std::move(text)), mValue(value) {}

std::string RelayMessage::output(Kind stream, const std::string& bytes) { return encodedLine(stream, bytes); }

std::string RelayMessage::error(const std::string& text) { return encodedLine(Kind::Error, text); }

std::string RelayMessage::number(Kind kind, int value) {
    // For example, number(Exit, 1) gives {"exit":1} and a newline.
    return (boost::format("{\"%1%\":%2%}\n") % keyOf(kind) % value).str();
}

RelayMessage RelayMessage::parse(const std::string& line) {
    rapidjson::Document document;
    document.Parse(line.c_str(), line.size());
    if (document.HasParseError() || !document.IsObject()) {
        return RelayMessage(Kind::Unknown, std::string(), 0);
    }
    // A key whose value has the wrong type is skipped, so {"stdout":1} ends as Unknown.
    for (Kind kind : {Kind::Stderr, Kind::Stdout, Kind::Error}) {
        if (hasString(document, keyOf(kind))) {
            return RelayMessage(kind, base64Decode(document[keyOf(kind)].GetString()), 0);
        }
    }
    // IsInt holds only for integers that fit an int, so {"exit":1.5} or {"exit":"1"} parses as
    // Unknown.
    for (Kind kind : {Kind::Exit, Kind::Signal}) {
        if (hasInt(document, keyOf(kind))) {
            return RelayMessage(kind, std::string(), document[keyOf(kind)].GetInt());
        }
    }
    return RelayMessage(Kind::Unknown, std::string(), 0);
}
