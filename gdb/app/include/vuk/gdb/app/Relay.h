#pragma once

#include <boost/program_options/variables_map.hpp>

// GDB-server launch through a relay child process.

// Starts the GDB server named by `server-cmd` and the relay; true when both run.
bool start_process(const boost::program_options::variables_map& options);

// Relay mode (`process` given): runs the GDB server and forwards its output.
bool run_cmd(const boost::program_options::variables_map& options);

// Ends the relay and the server; harmless when none was started.
void stop_relay();
