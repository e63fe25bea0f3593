/*
 * Static field tables, one per reply code, that fields() hands out by pointer; they live for the
 * whole program.
 */
#include "ExtModeReplyLayout.h"

#include "ExtModeMessage.h"

namespace {

using Field = ExtModeReplyLayout::Field;
using Kind = ExtModeReplyLayout::Kind;

const std::vector<Field> kEmpty;
const std::vector<Field> kInfo = {{"BaseTimeStep", Kind::Real64},
                                  {"Checksum", Kind::Text},
                                  {"NumSignals", Kind::Int},
                                  {"NumParameters", Kind::Int}};
// The info reply with the interface version after it.
const std::vector<Field> kVersionedInfo = [] {
    // Copies kInfo, which is defined earlier in this file and so is initialised first.
    std::vector<Field> fields = kInfo;
    fields.push_back({"Version", Kind::Int});
    return fields;
}();
// The same order that ExtModeScopeDataReply::build pushes: ids, sample count, sample time, the
// counted signal list, then the raw samples.
const std::vector<Field> kScopeData = {{"TransactionId", Kind::Int},   {"ErrorCode", Kind::Int},
                                       {"NumSamples", Kind::Int},      {"SampleTime", Kind::Number32},
                                       {"Signals", Kind::CountedInts}, {"Samples", Kind::Floats}};
const std::vector<Field> kErrorCode = {{"ErrorCode", Kind::Int}};
const std::vector<Field> kErrorMessage = {{"ErrorMessage", Kind::Text}};
// The count of the Signals list fixes the length of the three per-signal arrays after it; the
// trigger delay comes last, after the samples.
const std::vector<Field> kMultiRateScopeData = {
    {"TransactionId", Kind::Int},        {"ErrorCode", Kind::Int},
    {"Signals", Kind::CountedInts},      {"NumSamples", Kind::SignalInts},
    {"PhaseShifts", Kind::SignalFloats}, {"SampleTimes", Kind::SignalFloats},
    {"Samples", Kind::Floats},           {"TriggerDelay", Kind::Real32}};

}  // namespace

// Request codes, such as ScopeRequest and ValuesRequest, and unknown codes get null.
const std::vector<Field>* ExtModeReplyLayout::fields(int code) {
    switch (code) {
        case EmptyCommand:
            return &kEmpty;
        case InfoReply:
            return &kInfo;
        case ScopeDataReply:
            return &kScopeData;
        case ErrorCodeReply:
            return &kErrorCode;
        case ErrorMessageReply:
            return &kErrorMessage;
        case MultiRateScopeDataReply:
            return &kMultiRateScopeData;
        case VersionedInfoReply:
            return &kVersionedInfo;
        default:
            // Requests come from TALVO only; other codes do not exist.
            return nullptr;
    }
}

bool ExtModeReplyLayout::isArray(Kind kind) {
    // Four of the nine kinds are arrays; Int, Real64, Number32, Real32 and Text are single values.
    return kind == Kind::CountedInts || kind == Kind::Floats || isSignalArray(kind);
}

bool ExtModeReplyLayout::isSignalArray(Kind kind) {
    return kind == Kind::SignalInts || kind == Kind::SignalFloats;
}
