#pragma once

#include <termios.h>

#include <string>
#include <vector>

// Line settings of a serial device (rate, character size, parity; always one
// stop bit and no flow control) and their termios form.
class SerialLineSettings {
public:
    enum class Parity { None, Even, Odd };

    static const char* const kBaudRateRefused;
    static const char* const kLineRefused;

    // 9600 baud, 8 data bits, no parity.
    SerialLineSettings();

    // The rates the system's terminal driver offers by name.
    static const std::vector<unsigned int>& supportedBaudRates();
    static bool isSupportedBaudRate(unsigned int rate);
    static bool isSupportedCharSize(unsigned short bits);

    unsigned int baudRate() const { return mBaudRate; }
    unsigned short charSize() const { return mCharSize; }
    Parity parity() const { return mParity; }

    // Callers check the value with the isSupported functions first.
    void setBaudRate(unsigned int rate) { mBaudRate = rate; }
    void setCharSize(unsigned short bits) { mCharSize = bits; }
    void setParity(Parity parity) { mParity = parity; }

    // Writes the settings into a termios structure, leaving its other fields.
    bool store(termios& storage, std::string& error) const;
    // Whether a structure read back from a device carries the settings; a
    // driver may take tcsetattr and still keep some of its own.
    bool isCarriedBy(const termios& applied, std::string& error) const;
    // Sets the settings on an open device and confirms them by reading back.
    bool applyTo(int descriptor, std::string& error) const;

private:
    unsigned int mBaudRate;
    unsigned short mCharSize;
    Parity mParity;
};
