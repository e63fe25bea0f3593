#pragma once

#include <string>

// One line from the relay process to the loader: a JSON object with one key,
// followed by a newline. Server output travels Base64-encoded under "stdout"
// or "stderr", one complete line per message; the relay's own reports are
// "error" (Base64 text), and "exit" and "signal" (how the server ended).
class RelayMessage {
public:
    enum class Kind { Stdout, Stderr, Error, Exit, Signal, Unknown };

    // The line for a piece of server output (stream: Stdout or Stderr).
    static std::string output(Kind stream, const std::string& bytes);
    static std::string error(const std::string& text);
    // The line for a number (kind: Exit or Signal).
    static std::string number(Kind kind, int value);

    // A line without its newline. One carrying both output keys counts as
    // standard error; anything unreadable is Unknown.
    static RelayMessage parse(const std::string& line);

    Kind kind() const { return mKind; }
    // The decoded bytes of output and error messages.
    const std::string& text() const { return mText; }
    int value() const { return mValue; }

private:
    RelayMessage(Kind kind, std::string text, int value);

    Kind mKind;
    std::string mText;
    int mValue;
};
