#pragma once

#include <string>
#include <vector>

#include "vuk/common/SerialAdapter.h"

// Stands in when no plug-in can be loaded: every operation fails harmlessly,
// so opening it is where a missing transport shows.
class NullSerialAdapter : public SerialAdapter {
public:
    bool getReceived(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs) override;
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>& data, unsigned short maxCount, unsigned int timeoutMs) override;
    int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* detail) override;
    std::string getName() override;
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int baud) override;
    bool setParameters(unsigned int baud, unsigned short charSize, unsigned short reserved,
                       SerialAdapterParity parity) override;
    bool open() override;
    void close() override;
    int getState() override;
    void destroy() override;
};
