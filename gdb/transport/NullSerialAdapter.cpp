/*
 * A serial adapter that does nothing. Every transfer, open and setting call returns false, and
 * every count, state and error code is zero. Names and error texts are empty. Code that holds one
 * sees a channel that never works rather than a null pointer.
 */
#include "vuk/gdb/transport/NullSerialAdapter.h"

bool NullSerialAdapter::getReceived(std::vector<char>&, unsigned short, unsigned int) { return false; }

bool NullSerialAdapter::send(const std::vector<char>&) { return false; }

bool NullSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int) { return false; }

int NullSerialAdapter::numReceivedCharsAvailable() const { return 0; }

int NullSerialAdapter::getErrorCode() { return 0; }

// The text is always cleared, but the detail is zeroed only when a pointer to it was given.
void NullSerialAdapter::getErrorDescription(int, std::string& text, int* detail) {
    text.clear();
    if (detail) {
        *detail = 0;
    }
}

std::string NullSerialAdapter::getName() { return std::string(); }

bool NullSerialAdapter::setParameter(std::string, std::string) { return false; }

bool NullSerialAdapter::setBaudRate(unsigned int) { return false; }

bool NullSerialAdapter::setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity) {
    return false;
}

bool NullSerialAdapter::open() { return false; }

void NullSerialAdapter::close() {}

int NullSerialAdapter::getState() { return 0; }

// The object deletes itself, so the pointer must not be used after this call.
void NullSerialAdapter::destroy() { delete this; }
