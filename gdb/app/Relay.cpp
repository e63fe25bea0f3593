/*
 * Each launch entry point prints on standard error that its mode is not available and returns
 * false, and stop_relay does nothing, so a caller always sees the launch fail.
 */
#include "vuk/gdb/app/Relay.h"

#include <iostream>

bool start_process(const boost::program_options::variables_map&) {
    std::cerr << "Starting a GDB server (--server-cmd) is not available yet in this build of vuk-gdb."
              << std::endl;
    return false;
}

bool run_cmd(const boost::program_options::variables_map&) {
    std::cerr << "Relay mode is not available yet in this build of vuk-gdb." << std::endl;
    return false;
}

void stop_relay() {}
