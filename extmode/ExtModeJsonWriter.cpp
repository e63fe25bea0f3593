/*
 * Turns a binary payload into JSON, reading values through mReader in wire order and writing
 * members into mBuffer with a rapidjson writer. write opens the object, adds "Command", then adds
 * the fields of that code through one method per message. Each of these methods is built from
 * helpers that read one value and then emit its key. Every helper returns false as soon as the
 * payload runs short or a count is impossible, and write then returns false. Codes with no listed
 * fields get only the command member.
 */
#include "ExtModeJsonWriter.h"

#include <cmath>
#include <cstring>

#include "ExtModeMessage.h"

ExtModeJsonWriter::ExtModeJsonWriter(const std::vector<char>& payload)
    : mReader(payload, sizeof(std::int32_t)), mWriter(mBuffer) {}

bool ExtModeJsonWriter::write(int code, std::string& json) {
    mWriter.StartObject();
    // Disconnected writes only the empty object.
    if (code != Disconnected) {
        // Casting to unsigned turns a negative code into a huge one, so -1 fails this same test.
        if (static_cast<unsigned int>(code) > VersionedInfoReply) {
            return false;
        }
        mWriter.Key("Command");
        mWriter.Int(code);
        if (!writeFields(code)) {
            return false;
        }
    }
    mWriter.EndObject();
    // json is assigned only on success; on any earlier failure it keeps its previous contents.
    json.assign(mBuffer.GetString(), mBuffer.GetSize());
    return true;
}

bool ExtModeJsonWriter::writeFields(int code) {
    switch (code) {
        case ScopeRequest:
            return writeScopeRequest();
        case ValuesRequest:
            return writeValuesRequest();
        case InfoReply:
            return writeInfoReply(false);
        case ScopeDataReply:
            return writeScopeDataReply();
        case ErrorCodeReply:
            return intField("ErrorCode");
        case ErrorMessageReply:
            return writeErrorMessageReply();
        case MultiRateScopeDataReply:
            return writeMultiRateScopeDataReply();
        case VersionedInfoReply:
            return writeInfoReply(true);
        default:
            return true;
    }
}

bool ExtModeJsonWriter::writeScopeRequest() {
    std::int32_t n = 0;
    return intField("TransactionId") && intField("TriggerChannel") && intField("TriggerEdge") &&
           floatField("TriggerValue") && intField("TriggerDelay") && intField("NumSamples") &&
           intField("DecimationPeriod") && count(n, sizeof(std::int32_t)) && intArray("Signals", n);
}

bool ExtModeJsonWriter::writeValuesRequest() {
    std::int32_t n = 0;
    // Values is counted in doubles, so count requires 8 bytes of payload per value.
    return count(n, sizeof(double)) && doubleArray("Values", n);
}

bool ExtModeJsonWriter::writeInfoReply(bool versioned) {
    return doubleField("BaseTimeStep") && textField("Checksum") && intField("NumSignals") &&
           intField("NumParameters") && (!versioned || intField("Version"));
}

bool ExtModeJsonWriter::writeScopeDataReply() {
    std::int32_t samples = 0;
    std::int32_t n = 0;
    // The sample count comes from NumSamples, which is read earlier in the same chain; the &&
    // operators fix the order of reads and keys.
    return intField("TransactionId") && intField("ErrorCode") && intField("NumSamples", &samples) &&
           floatField("SampleTime") && count(n, sizeof(std::int32_t)) && intArray("Signals", n) &&
           floatArray("Samples", samples);
}

bool ExtModeJsonWriter::writeErrorMessageReply() { return textField("ErrorMessage"); }

bool ExtModeJsonWriter::writeMultiRateScopeDataReply() {
    std::int32_t n = 0;
    // The sample total is the sum of all NumSamples entries, held in 64 bits so that many int32
    // entries cannot overflow it: NumSamples [3, 5] means 8 floats in Samples.
    std::int64_t samples = 0;
    // Four per-signal arrays follow the count.
    return intField("TransactionId") && intField("ErrorCode") && count(n, 4 * sizeof(std::int32_t)) &&
           intArray("Signals", n) && intArray("NumSamples", n, &samples) && floatArray("PhaseShifts", n) &&
           floatArray("SampleTimes", n) && floatArray("Samples", samples) && floatField("TriggerDelay");
}

bool ExtModeJsonWriter::intField(const char* key, std::int32_t* value) {
    std::int32_t v = 0;
    if (!mReader.readInt(v)) {
        return false;
    }
    mWriter.Key(key);
    mWriter.Int(v);
    if (value) {
        *value = v;
    }
    return true;
}

bool ExtModeJsonWriter::floatField(const char* key) {
    float v = 0.0f;
    if (!mReader.readFloat(v)) {
        return false;
    }
    mWriter.Key(key);
    real(v);
    return true;
}

bool ExtModeJsonWriter::doubleField(const char* key) {
    double v = 0.0;
    if (!mReader.readDouble(v)) {
        return false;
    }
    mWriter.Key(key);
    real(v);
    return true;
}

bool ExtModeJsonWriter::textField(const char* key) {
    std::int32_t c = 0;
    const char* text = nullptr;
    // The text is preceded by its int32 byte count; count with element size 1 checks that the
    // payload holds that many bytes.
    if (!count(c, 1) || !mReader.readBytes(static_cast<std::size_t>(c), text)) {
        return false;
    }
    // A zero byte ends the text.
    const void* zero = std::memchr(text, 0, static_cast<std::size_t>(c));
    // The bytes "ok\0\0" give a length of 2.
    const std::size_t length = zero ? static_cast<const char*>(zero) - text : static_cast<std::size_t>(c);
    mWriter.Key(key);
    mWriter.String(text, static_cast<rapidjson::SizeType>(length));
    return true;
}

bool ExtModeJsonWriter::count(std::int32_t& n, std::size_t elementSize) {
    // Checks that the whole array fits before the array is begun, so a bad count fails at once: n
    // of 10 with 16-byte elements needs 160 bytes.
    return mReader.readInt(n) && n >= 0 && mReader.holds(static_cast<std::uint64_t>(n), elementSize);
}

bool ExtModeJsonWriter::intArray(const char* key, std::int32_t n, std::int64_t* sum) {
    mWriter.Key(key);
    mWriter.StartArray();
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t v = 0;
        if (!mReader.readInt(v)) {
            return false;
        }
        mWriter.Int(v);
        if (sum) {
            // A negative sample count cannot describe a payload.
            if (v < 0) {
                return false;
            }
            *sum += v;
        }
    }
    mWriter.EndArray();
    return true;
}

bool ExtModeJsonWriter::floatArray(const char* key, std::int64_t n) {
    // Room for all n floats is checked here, because n may be a sum rather than a count already
    // checked, so the reads in the loop need no check of their own.
    if (n < 0 || !mReader.holds(static_cast<std::uint64_t>(n), sizeof(float))) {
        return false;
    }
    mWriter.Key(key);
    mWriter.StartArray();
    for (std::int64_t i = 0; i < n; ++i) {
        float v = 0.0f;
        mReader.readFloat(v);
        real(v);
    }
    mWriter.EndArray();
    return true;
}

bool ExtModeJsonWriter::doubleArray(const char* key, std::int32_t n) {
    mWriter.Key(key);
    mWriter.StartArray();
    for (std::int32_t i = 0; i < n; ++i) {
        double v = 0.0;
        if (!mReader.readDouble(v)) {
            return false;
        }
        real(v);
    }
    mWriter.EndArray();
    return true;
}

// floatField and floatArray pass floats widened to double, so this one path serves both sizes.
void ExtModeJsonWriter::real(double value) {
    // JSON has no form for NaN or infinity; null keeps the text valid JSON.
    if (std::isfinite(value)) {
        mWriter.Double(value);
    } else {
        mWriter.Null();
    }
}
