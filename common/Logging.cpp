#include "vuk/common/Logging.h"

#include <iostream>

#include "vuk/common/LoggingProviderInst.h"

Logging::~Logging() {
    try {
        std::string line = mText;
        LoggingProviderInst::log(LoggingProvider::Normal, line, std::string());
        LoggingProviderInst::flush();
    } catch (...) {
        // A log line must never take the program down. With the logging path
        // itself failing, standard output is the one place left to say so.
        std::cout << "Exception in destructor ~Logging." << std::endl;
    }
}
