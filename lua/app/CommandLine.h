#pragma once

// The first pass over vuk-lua's options: finds the script, gathers the flags
// and applies --log-file and --log-level at once, before any Lua code runs.
class CommandLine {
public:
    enum class Status { Ok, BadOption, LogFailed };

    CommandLine(int argc, char** argv);

    Status status() const { return mStatus; }
    // Index of the script in argv; 0 without one, the offending argument after a bad option.
    int script() const { return mScript; }
    // The actions (-e, -l, -W) lie in argv[1] up to, not including, this index.
    int optionLimit() const { return mOptionLimit; }
    // "-" named after "--" is a file called "-", not standard input.
    bool scriptIsStdin() const;
    bool interactive() const { return mInteractive; }
    bool version() const { return mVersion; }
    bool execute() const { return mExecute; }
    bool ignoreEnvironment() const { return mIgnoreEnvironment; }
    const char* logErrorText() const { return mLogErrorText; }

    static bool isLogOption(const char* argument);

private:
    void scan();
    bool option(int& index);
    bool logOption(int& index);
    bool valueOption(int& index);
    bool bad(int index);

    int mArgc;
    char** mArgv;
    Status mStatus = Status::Ok;
    int mScript = 0;
    int mOptionLimit = 0;
    bool mAfterDoubleDash = false;
    bool mInteractive = false;
    bool mVersion = false;
    bool mExecute = false;
    bool mIgnoreEnvironment = false;
    char mLogErrorText[512] = {};
};
