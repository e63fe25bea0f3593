#pragma once

#include <sstream>
#include <string>

// Builds one log line by insertion; the destructor hands the line to the provider.
class Logging {
public:
    Logging() = default;
    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;
    virtual ~Logging();

    template <typename T>
    Logging& operator<<(const T& value) {
        std::ostringstream out;
        out << mText << value;
        mText = out.str();
        return *this;
    }

    const std::string& text() const { return mText; }

private:
    std::string mText;
};
