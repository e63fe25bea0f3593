#pragma once

#include <boost/function.hpp>
#include <string>

// Abstract provider of the logging bridge; one concrete provider is linked per module.
class LoggingProvider {
public:
    // Every line produced in this system carries Normal (0).
    enum SeverityLevel : int { Normal = 0 };

    LoggingProvider() = default;
    LoggingProvider(const LoggingProvider&) = delete;
    LoggingProvider& operator=(const LoggingProvider&) = delete;
    virtual ~LoggingProvider() = default;
};

// The sink a loader installs in a plug-in: (level, text, second text).
typedef boost::function<void(LoggingProvider::SeverityLevel, std::string, std::string)> LogSink;
