/*
 * Scans argv once from index 1 while arguments start with '-'. The scan stops at the first
 * non-option, at "-" or "--", or at a bad option. option() dispatches on the second character,
 * logOption and valueOption consume a following value by advancing the shared index, and bad()
 * records a failure. scan then derives the script index and the option limit from where it
 * stopped. Log options take effect during the scan itself.
 */
#include "CommandLine.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vuk/lua/log/Log.h"

CommandLine::CommandLine(int argc, char** argv) : mArgc(argc), mArgv(argv) {
    // Without a program name the scan is skipped and the script index is -1.
    if (argc < 1 || !argv[0]) {
        mScript = -1;
        return;
    }
    scan();
}

bool CommandLine::scriptIsStdin() const {
    return mScript > 0 && std::strcmp(mArgv[mScript], "-") == 0 && !mAfterDoubleDash;
}

bool CommandLine::isLogOption(const char* argument) {
    return std::strcmp(argument, "--log-file") == 0 || std::strcmp(argument, "--log-level") == 0;
}

void CommandLine::scan() {
    int index = 1;
    while (index < mArgc && mArgv[index][0] == '-') {
        if (!option(index)) {
            break;
        }
        ++index;
    }
    if (mStatus != Status::Ok) {
        return;
    }
    // A script already set by "-" or "--" wins; otherwise the first non-option argument is the
    // script. Example: "vuk-lua -e x s.lua a" stops at index 3, so the script and the option limit
    // are both 3.
    if (mScript == 0 && index < mArgc) {
        mScript = index;
    }
    // "--" at the very end names no script.
    if (mScript >= mArgc) {
        mScript = 0;
    }
    // Without a script, every argument lies below the limit that runActions walks.
    mOptionLimit = mScript > 0 ? mScript : mArgc;
}

// Handles the option at index (moving index past a value it takes); false
// ends the scan, either at the script or at a bad option.
bool CommandLine::option(int& index) {
    const char* argument = mArgv[index];
    switch (argument[1]) {
        case '\0':
            mScript = index;
            return false;
        case '-':
            // For "--" the script is the next argument even if it begins with '-', and
            // mAfterDoubleDash keeps a following "-" from meaning standard input.
            if (argument[2] == '\0') {
                mScript = index + 1;
                mAfterDoubleDash = true;
                return false;
            }
            return logOption(index);
        case 'E':
        case 'W':
        case 'v':
            // Combined letters such as "-Ev" are rejected.
            if (argument[2] != '\0') {
                return bad(index);
            }
            if (argument[1] == 'E') {
                mIgnoreEnvironment = true;
            }
            if (argument[1] == 'v') {
                mVersion = true;
            }
            return true;
        case 'e':
            mExecute = true;
            return valueOption(index);
        case 'l':
            return valueOption(index);
        case 'i':
            // The flag is recorded, yet the option is still rejected.
            mInteractive = true;
            return bad(index);
        default:
            return bad(index);
    }
}

bool CommandLine::logOption(int& index) {
    const char* argument = mArgv[index];
    // Any other long option, or one with no value after it, is bad. The value is taken even when
    // it starts with '-'.
    if (!isLogOption(argument) || index + 1 >= mArgc) {
        return bad(index);
    }
    const char* value = mArgv[++index];
    if (std::strcmp(argument, "--log-file") == 0) {
        std::string error;
        if (vuk::log::setFile(value, &error)) {
            return true;
        }
        // The error text is cut to fit the 512-byte buffer.
        std::snprintf(mLogErrorText, sizeof(mLogErrorText), "%s", error.c_str());
    } else {
        vuk::log::Level level;
        if (vuk::log::parseLevel(value, level)) {
            vuk::log::setLevel(level);
            return true;
        }
        std::snprintf(mLogErrorText, sizeof(mLogErrorText), "unknown log level '%s'", value);
    }
    // A status apart from BadOption lets main print the log error rather than the usage; mScript
    // is left as it was.
    mStatus = Status::LogFailed;
    return false;
}

// -e and -l take the rest of the argument or, when nothing is attached, the next one.
bool CommandLine::valueOption(int& index) {
    if (mArgv[index][2] != '\0') {
        return true;
    }
    // A separate value must exist and must not start with '-', so "-e -v" counts as a missing
    // argument.
    if (index + 1 >= mArgc || mArgv[index + 1][0] == '-') {
        return bad(index);
    }
    ++index;
    return true;
}

bool CommandLine::bad(int index) {
    mStatus = Status::BadOption;
    // Kept in mScript so the caller can print the offending argument.
    mScript = index;
    return false;
}
