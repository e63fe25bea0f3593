/*
 * Formats what a load reports, either as human text or, in JSON mode, as one JSON object a line on
 * standard output. Each event is built in a fresh StringBuffer through the member overloads and
 * written whole by emit. In JSON mode, human text moves to standard error through out() and
 * fail(), so standard output carries only events. fail() keeps the first error's class and message
 * for result(), and progress() keeps the last phase and time it sent so that it can throttle.
 */
#include "LoadOutput.h"

#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/format.hpp>
#include <iostream>

namespace {

typedef rapidjson::Writer<rapidjson::StringBuffer> JsonWriter;

// Progress events closer together than this are dropped unless they start or end a phase.
const boost::chrono::milliseconds kProgressInterval(100);

const char* className(LoadOutput::ErrorClass errorClass) {
    switch (errorClass) {
        case LoadOutput::ErrorClass::Input:
            return "input";
        case LoadOutput::ErrorClass::Connection:
            return "connection";
        case LoadOutput::ErrorClass::Protocol:
            return "protocol";
        case LoadOutput::ErrorClass::Target:
            return "target";
        case LoadOutput::ErrorClass::Verify:
            return "verify";
    }
    // An enum value outside the listed cases falls back to "target", the class mErrorClass starts
    // with.
    return "target";
}

const char* phaseName(ImageDownload::Phase phase) {
    switch (phase) {
        case ImageDownload::Phase::Erase:
            return "erase";
        case ImageDownload::Phase::Write:
            return "write";
        case ImageDownload::Phase::Verify:
            return "verify";
    }
    return "";
}

const char* actionName(DownloadPlan::Action action) {
    switch (action) {
        case DownloadPlan::Action::Skip:
            return "skip";
        case DownloadPlan::Action::EraseAndWrite:
            return "erase and write";
        case DownloadPlan::Action::Write:
            return "write";
    }
    return "";
}

// Valid UTF-8 as it is; every byte that starts no valid sequence becomes
// U+00XX, so that a file name in another encoding still makes valid JSON.
std::string validUtf8(const std::string& text) {
    // A sequence's tail is read whole even after its lead: the padding keeps that inside.
    const std::string padded = text + std::string(4, '\0');
    std::string valid;
    std::size_t position = 0;
    // Each pass either copies one whole valid sequence or replaces exactly one byte, so position
    // always advances.
    while (position < text.size()) {
        rapidjson::StringStream in(padded.c_str() + position);
        rapidjson::StringBuffer sequence;
        // in.Tell() is the length of the one sequence Validate read; the second test keeps that
        // sequence within the real text rather than the padding.
        if (rapidjson::UTF8<>::Validate(in, sequence) && position + in.Tell() <= text.size()) {
            valid.append(text, position, in.Tell());
            position += in.Tell();
            continue;
        }
        rapidjson::StringBuffer replacement;
        // The byte's value becomes the code point. Example: in "a\xE9", 'a' is copied; 0xE9 leads
        // a three-byte sequence whose tail is padding NULs, so it fails and becomes U+00E9,
        // written as two bytes.
        rapidjson::UTF8<>::Encode(replacement, static_cast<unsigned char>(text[position]));
        valid.append(replacement.GetString(), replacement.GetSize());
        ++position;
    }
    return valid;
}

// Every string member, event names included, is made valid UTF-8 before the writer sees it.
void member(JsonWriter& writer, const char* name, const std::string& value) {
    writer.Key(name);
    const std::string valid = validUtf8(value);
    writer.String(valid.c_str(), static_cast<rapidjson::SizeType>(valid.size()));
}

void member(JsonWriter& writer, const char* name, std::uint64_t value) {
    writer.Key(name);
    writer.Uint64(value);
}

void member(JsonWriter& writer, const char* name, bool value) {
    writer.Key(name);
    writer.Bool(value);
}

void member(JsonWriter& writer, const char* name, double value) {
    writer.Key(name);
    writer.Double(value);
}

// One line of JSON on standard output, at once: a script may read it while the load goes on.
void emit(const rapidjson::StringBuffer& line) {
    std::cout.write(line.GetString(), static_cast<std::streamsize>(line.GetSize()));
    // std::endl flushes, so a reader sees each event as soon as it is written.
    std::cout << std::endl;
}

}  // namespace

LoadOutput::LoadOutput(bool json) : mJson(json) {}

// Human lines go to standard output, or to standard error in JSON mode, so they never mix with
// events.
std::ostream& LoadOutput::out() const { return mJson ? std::cerr : std::cout; }

// With JSON, the message goes to standard error whatever stream is passed. Only the first failure
// is kept; later ones are printed but never replace it. The constant false lets callers write
// return fail(...).
bool LoadOutput::fail(ErrorClass errorClass, std::ostream& stream, const std::string& message) {
    (mJson ? std::cerr : stream) << message << std::endl;
    if (!mFailed) {
        mFailed = true;
        mErrorClass = errorClass;
        mErrorMessage = message;
    }
    return false;
}

void LoadOutput::connected(const Features& features) {
    if (!mJson) {
        return;
    }
    rapidjson::StringBuffer line;
    JsonWriter writer(line);
    writer.StartObject();
    // Literals are wrapped in std::string because a bare const char* would pick the bool overload.
    // The std::uint64_t braces likewise choose the integer overload where another integer type
    // could match several overloads equally.
    member(writer, "event", std::string("connected"));
    member(writer, "packetSize", std::uint64_t{features.packetSize});
    member(writer, "qCRC", features.crc);
    member(writer, "noAck", features.noAck);
    member(writer, "memoryMap", features.memoryMap);
    writer.EndObject();
    emit(line);
}

void LoadOutput::printPlan(const DownloadPlan& plan, unsigned lauWidth) const {
    for (const DownloadPlan::Step& step : plan.steps()) {
        // Step addresses count units of lauWidth bytes, and end is exclusive. For example, start
        // 0x1000, end 0x1100 and lauWidth 2 give 512 bytes, shown as 0x1000-0x10ff.
        const std::uint64_t bytes = (step.end - step.start) * lauWidth;
        out() << boost::format("Plan: %-15s %-5s 0x%08x-0x%08x %7u bytes, %7u from the image") %
                     actionName(step.action) % (step.flash ? "flash" : "RAM") % step.start % (step.end - 1) %
                     bytes % step.imageBytes
              << "\n";
    }
    out() << boost::format("Plan: write %1% bytes, skip %2% bytes; erase %3% sectors, skip %4% sectors.") %
                 plan.bytesToWrite() % plan.bytesToSkip() % plan.sectorsToErase() % plan.sectorsToSkip()
          << std::endl;
}

void LoadOutput::plan(const DownloadPlan& plan, unsigned lauWidth) {
    if (!mJson) {
        printPlan(plan, lauWidth);
        return;
    }
    rapidjson::StringBuffer line;
    JsonWriter writer(line);
    writer.StartObject();
    member(writer, "event", std::string("plan"));
    member(writer, "compared", plan.isCompared());
    writer.Key("steps");
    writer.StartArray();
    for (const DownloadPlan::Step& step : plan.steps()) {
        writer.StartObject();
        member(writer, "action", std::string(actionName(step.action)));
        member(writer, "memory", std::string(step.flash ? "flash" : "ram"));
        member(writer, "start", std::uint64_t{step.start});
        // As in the human line, the event carries the last address, not the exclusive end.
        member(writer, "end", step.end - 1);
        member(writer, "bytes", (step.end - step.start) * lauWidth);
        member(writer, "imageBytes", step.imageBytes);
        writer.EndObject();
    }
    writer.EndArray();
    member(writer, "bytesToWrite", plan.bytesToWrite());
    member(writer, "bytesToSkip", plan.bytesToSkip());
    member(writer, "sectorsToErase", std::uint64_t{plan.sectorsToErase()});
    member(writer, "sectorsToSkip", std::uint64_t{plan.sectorsToSkip()});
    writer.EndObject();
    emit(line);
}

void LoadOutput::progress(ImageDownload::Phase phase, std::uint64_t done, std::uint64_t total) {
    const Clock::time_point now = Clock::now();
    // done == 0 counts as a new phase, so a restarted count always shows. Example: a Write phase
    // reporting at 0, 30, 80 and 120 ms sends 0, drops 30 and 80, and sends 120, because
    // mLastProgress moves only when an event goes out.
    const bool newPhase = !mProgressShown || phase != mLastPhase || done == 0;
    // Human mode returns before any state changes.
    if (!mJson || (!newPhase && done != total && now - mLastProgress < kProgressInterval)) {
        return;
    }
    mProgressShown = true;
    mLastPhase = phase;
    mLastProgress = now;
    rapidjson::StringBuffer line;
    JsonWriter writer(line);
    writer.StartObject();
    member(writer, "event", std::string("progress"));
    member(writer, "phase", std::string(phaseName(phase)));
    member(writer, "done", done);
    member(writer, "total", total);
    writer.EndObject();
    emit(line);
}

void LoadOutput::verified(bool passed, std::uint64_t bytes) {
    if (!mJson) {
        return;
    }
    rapidjson::StringBuffer line;
    JsonWriter writer(line);
    writer.StartObject();
    member(writer, "event", std::string("verify"));
    member(writer, "ok", passed);
    member(writer, "bytes", bytes);
    writer.EndObject();
    emit(line);
}

void LoadOutput::result(bool ok, const Totals& totals) {
    if (!mJson) {
        return;
    }
    rapidjson::StringBuffer line;
    JsonWriter writer(line);
    writer.StartObject();
    member(writer, "event", std::string("result"));
    member(writer, "ok", ok);
    // Example: 65536 bytes in 2 seconds gives 32.0 KiB/s. Zero seconds gives 0.0 instead of
    // dividing by zero.
    if (ok) {
        member(writer, "bytesWritten", totals.bytesWritten);
        member(writer, "bytesSkipped", totals.bytesSkipped);
        member(writer, "sectorsErased", std::uint64_t{totals.sectorsErased});
        member(writer, "sectorsSkipped", std::uint64_t{totals.sectorsSkipped});
        member(writer, "seconds", totals.seconds);
        member(writer, "rateKiBps",
               totals.seconds > 0 ? double(totals.bytesWritten) / 1024.0 / totals.seconds : 0.0);
        // The CRC is eight zero-padded lowercase hex digits, so 0x1a2b becomes "00001a2b".
        member(writer, "imageCrc", (boost::format("%08x") % totals.imageCrc).str());
    } else {
        writer.Key("error");
        writer.StartObject();
        member(writer, "class", std::string(className(mErrorClass)));
        member(writer, "message", mFailed ? mErrorMessage : std::string("The load failed."));
        writer.EndObject();
    }
    writer.EndObject();
    emit(line);
}
