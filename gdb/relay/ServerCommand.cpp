/*
 * Turns a user-written server command line into words the way a POSIX shell splits them, with no
 * expansion, resolves the program word to a path by a PATH-style search, and builds the related
 * error texts. The functions share no state. split fills a vector or an error string. findProgram
 * fills a path or an error from a name and a search path. searchPath supplies that search path
 * from the environment or from confstr.
 */
#include "ServerCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kBlanks = " \t\n";
const char* const kEscapedInDoubleQuotes = "$`\"\\\n";

enum class Quote { None, Single, Double };

// A candidate counts only when stat succeeds, it is a regular file and access grants execute
// permission, so folders and non-executable entries are passed over and the search goes on.
bool isExecutableFile(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool ServerCommand::split(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    std::string word;
    // inWord is set by any non-blank character, opening quotes included, so '' or "" yields one
    // empty word rather than none.
    bool inWord = false;
    Quote quote = Quote::None;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // last guards every look at line[i + 1]; an unquoted backslash as the final character
        // falls through and is kept as a literal backslash.
        const bool last = i + 1 == line.size();
        if (quote == Quote::Single) {
            if (c == '\'') {
                quote = Quote::None;
            } else {
                word += c;
            }
        } else if (quote == Quote::Double) {
            if (c == '"') {
                quote = Quote::None;
            } else if (c == '\\' && !last && std::strchr(kEscapedInDoubleQuotes, line[i + 1])) {
                // A backslash and newline join lines: both go.
                if (line[++i] != '\n') {
                    word += line[i];
                }
            } else {
                word += c;
            }
        } else if (c == '\\' && !last && line[i + 1] == '\n') {
            ++i;  // a line continuation: nothing
        } else if (std::strchr(kBlanks, c)) {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            inWord = true;
            if (c == '\'') {
                quote = Quote::Single;
            } else if (c == '"') {
                quote = Quote::Double;
            } else if (c == '\\' && !last) {
                word += line[++i];
            } else {
                word += c;
            }
        }
    }
    if (quote != Quote::None) {
        error = "Unterminated quote in the server command.";
        return false;
    }
    if (inWord) {
        words.push_back(word);
    }
    if (words.empty()) {
        error = "The server command is empty.";
        return false;
    }
    return true;
}

bool ServerCommand::findProgram(const std::string& name, const std::string& searchPath, std::string& path,
                                std::string& error) {
    // A name with a slash skips the search; only a folder is refused here, and whether the file
    // exists or may run is not checked.
    if (name.find('/') != std::string::npos) {
        struct stat status;
        if (::stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            error = (boost::format("'%1%' is a folder, not a program.") % name).str();
            return false;
        }
        path = name;
        return true;
    }
    // Entries are tried in order and the first executable hit wins: "/bin::/usr/bin" tries /bin,
    // then . and then /usr/bin, and an empty searchPath tries only ".".
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = searchPath.find(':', begin);
        // An empty entry is how PATH itself names the current directory.
        std::string directory = searchPath.substr(begin, end == std::string::npos ? end : end - begin);
        if (directory.empty()) {
            directory = ".";
        }
        const std::string candidate = directory + "/" + name;
        if (isExecutableFile(candidate)) {
            path = candidate;
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    error = (boost::format("'%1%' not found on PATH.") % name).str();
    return false;
}

std::string ServerCommand::tooLong(std::size_t length) {
    return (boost::format(
                "The server command is too long to start (%1% bytes with its environment are more than "
                "the system passes to a program).") %
            length)
        .str();
}

std::string ServerCommand::searchPath() {
    const char* path = std::getenv("PATH");
    if (path) {
        return path;
    }
    // confstr with no buffer returns the size needed including the final NUL, or 0 when there is
    // no value. The string is sized to that, filled, and then trimmed of the NUL: a 13-character
    // value gives 14, then 13, and a 0 leaves the string empty.
    std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
    ::confstr(_CS_PATH, &fallback[0], fallback.size());
    fallback.resize(fallback.empty() ? 0 : fallback.size() - 1);
    return fallback;
}
