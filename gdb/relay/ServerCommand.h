#pragma once

#include <string>
#include <vector>

// The GDB server command line as the user wrote it, turned into a program and
// its arguments without a shell.
class ServerCommand {
public:
    // Splits into words as a POSIX shell does, without any expansion: blanks
    // separate words; single quotes keep everything; double quotes keep
    // everything but a backslash before $ ` " \ or a newline; an unquoted
    // backslash keeps the next character. False with an error text when a
    // quote is left open or there is no word.
    static bool split(const std::string& line, std::vector<std::string>& words, std::string& error);

    // A program name with a "/" is used as it is; any other is looked up in
    // the directories of searchPath (PATH's form) only, never implicitly in the
    // current directory. False with an error text when nothing executable is
    // found, or the name is a folder.
    static bool findProgram(const std::string& name, const std::string& searchPath, std::string& path,
                            std::string& error);

    // The message for a command that exec refused as too long.
    static std::string tooLong(std::size_t length);

    // PATH of this process, or the system's default when it is not set.
    static std::string searchPath();
};
