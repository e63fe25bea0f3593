#pragma once

#include <string>
#include <vector>

// Polymorphic root of every byte-stream transport: the data-path operations.
// The order of the virtual operations is part of the plug-in ABI.
class SerialPort {
public:
    virtual bool getReceived(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs) = 0;
    virtual bool send(const std::vector<char>& data) = 0;
    virtual bool getSent(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs) = 0;
    virtual int numReceivedCharsAvailable() const = 0;
    virtual int getErrorCode() = 0;
    virtual void getErrorDescription(int code, std::string& text, int* detail) = 0;
    virtual ~SerialPort() = default;
};
