#include "Program.h"

#include <iostream>

bool program(const boost::program_options::variables_map&) {
    std::cout << "Programming is not available yet in this build of vuk-gdb." << std::endl;
    return false;
}
