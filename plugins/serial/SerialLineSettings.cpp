/*
 * Turns the stored rate, character size and parity into termios fields and checks them against the
 * device. store writes the rate from the named-rate table and the rest through Asio's
 * serial_port_base options, fixing one stop bit and no flow control. isCarriedBy rebuilds the
 * wanted structure from the read-back one and compares only the speeds and the carried control
 * flags. applyTo runs get, store, set, get again, then isCarriedBy, in that order.
 */
#include "SerialLineSettings.h"

#include <algorithm>
#include <boost/asio/serial_port_base.hpp>
#include <utility>

const char* const SerialLineSettings::kBaudRateRefused = "Unable to set baudrate.";
const char* const SerialLineSettings::kLineRefused = "Unable to set line parameters.";

namespace {

typedef std::pair<unsigned int, speed_t> NamedRate;

// Asio knows most of these too, but not all (1500000, 2500000), so the
// speed goes into termios directly.
const NamedRate kNamedRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};

// Linear search of the 30-entry table; gives nullptr for any rate without a named constant, such
// as 14400.
const NamedRate* findRate(unsigned int rate) {
    const NamedRate* end = std::end(kNamedRates);
    const NamedRate* found = std::find_if(std::begin(kNamedRates), end,
                                          [rate](const NamedRate& named) { return named.first == rate; });
    return found == end ? nullptr : found;
}

// Only these control bits are compared, so driver changes to other c_cflag bits such as CREAD or
// CLOCAL do not fail the check.
const tcflag_t kCarriedFlags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;

}  // namespace

SerialLineSettings::SerialLineSettings() : mBaudRate(9600), mCharSize(8), mParity(Parity::None) {}

const std::vector<unsigned int>& SerialLineSettings::supportedBaudRates() {
    // Built once from the table, in the table's ascending order.
    static const std::vector<unsigned int> rates = [] {
        std::vector<unsigned int> list;
        for (const NamedRate& named : kNamedRates) {
            list.push_back(named.first);
        }
        return list;
    }();
    return rates;
}

bool SerialLineSettings::isSupportedBaudRate(unsigned int rate) { return findRate(rate) != nullptr; }

bool SerialLineSettings::isSupportedCharSize(unsigned short bits) { return bits >= 5 && bits <= 8; }

bool SerialLineSettings::store(termios& storage, std::string& error) const {
    using boost::asio::serial_port_base;
    const NamedRate* rate = findRate(mBaudRate);
    // An unnamed rate and a speed that cfset rejects both report kBaudRateRefused.
    if (!rate || ::cfsetispeed(&storage, rate->second) != 0 || ::cfsetospeed(&storage, rate->second) != 0) {
        error = kBaudRateRefused;
        return false;
    }
    // Checked here as well, since the setters take any value.
    if (!isSupportedCharSize(mCharSize)) {
        error = kLineRefused;
        return false;
    }
    const serial_port_base::parity::type parity = mParity == Parity::Even  ? serial_port_base::parity::even
                                                  : mParity == Parity::Odd ? serial_port_base::parity::odd
                                                                           : serial_port_base::parity::none;
    // Each option is stored only if the ones before it succeeded, so failed holds the first
    // failure.
    boost::system::error_code failed;
    serial_port_base::character_size(mCharSize).store(storage, failed);
    if (!failed) {
        serial_port_base::parity(parity).store(storage, failed);
    }
    if (!failed) {
        serial_port_base::stop_bits(serial_port_base::stop_bits::one).store(storage, failed);
    }
    if (!failed) {
        serial_port_base::flow_control(serial_port_base::flow_control::none).store(storage, failed);
    }
    if (failed) {
        error = kLineRefused;
        return false;
    }
    return true;
}

bool SerialLineSettings::isCarriedBy(const termios& applied, std::string& error) const {
    // Starts from the read-back copy so that store changes only the fields it owns and every other
    // field agrees by construction.
    termios wanted = applied;
    if (!store(wanted, error)) {
        return false;
    }
    if (::cfgetospeed(&applied) != ::cfgetospeed(&wanted) ||
        ::cfgetispeed(&applied) != ::cfgetispeed(&wanted)) {
        error = kBaudRateRefused;
        return false;
    }
    // For example, asking for 7 bits with even parity when the driver kept CS8 makes CSIZE differ
    // and yields kLineRefused.
    if ((applied.c_cflag & kCarriedFlags) != (wanted.c_cflag & kCarriedFlags)) {
        error = kLineRefused;
        return false;
    }
    return true;
}

bool SerialLineSettings::applyTo(int descriptor, std::string& error) const {
    termios storage{};
    if (::tcgetattr(descriptor, &storage) != 0) {
        error = kLineRefused;
        return false;
    }
    if (!store(storage, error)) {
        return false;
    }
    // tcsetattr succeeds when the driver took any part of it, and fails when it
    // took none; what reads back tells which setting it refused.
    const bool taken = ::tcsetattr(descriptor, TCSANOW, &storage) == 0;
    termios applied{};
    if (::tcgetattr(descriptor, &applied) != 0) {
        error = kLineRefused;
        return false;
    }
    // Checked before the tcsetattr result, so a partial take reports which setting was refused
    // rather than only the general line error.
    if (!isCarriedBy(applied, error)) {
        return false;
    }
    // Reached only when the read-back matches yet tcsetattr failed; isCarriedBy left error
    // untouched, so it is set here.
    if (!taken) {
        error = kLineRefused;
    }
    return taken;
}
