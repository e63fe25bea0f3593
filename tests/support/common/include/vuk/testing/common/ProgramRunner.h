#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Runs a real program to completion with captured output, for tests that
// check what a user sees: exit status, standard output, standard error.
class ProgramRunner {
public:
    struct Result {
        int exitCode = -1;
        bool timedOut = false;
        std::string out;
        std::string err;
    };

    explicit ProgramRunner(std::string executable);

    // Extra environment for the child, on top of the test's own.
    ProgramRunner& env(const std::string& name, const std::string& value);
    // Text fed to the child's standard input (closed after it).
    ProgramRunner& input(std::string text);
    ProgramRunner& timeout(std::chrono::milliseconds limit);

    Result run(const std::vector<std::string>& args) const;

private:
    std::string mExecutable;
    std::map<std::string, std::string> mEnv;
    std::string mInput;
    std::chrono::milliseconds mTimeout{std::chrono::seconds(60)};
};
