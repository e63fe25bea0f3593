#pragma once

#include <string>

#include "vuk/common/SerialPort.h"

// Configuration and lifecycle on top of the data path. Objects created by a
// plug-in are released only through destroy(), so they are freed by the module
// that allocated them. The order of the virtual operations is part of the ABI.
class SerialAdapter : public SerialPort {
public:
    enum SerialAdapterParity : int { ParityNone = 0, ParityEven = 1, ParityOdd = 2 };

    virtual std::string getName() = 0;
    virtual bool setParameter(std::string name, std::string value) = 0;
    virtual bool setBaudRate(unsigned int baud) = 0;
    virtual bool setParameters(unsigned int baud, unsigned short charSize, unsigned short reserved,
                               SerialAdapterParity parity) = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual int getState() = 0;
    virtual void destroy() = 0;
};
