#pragma once

#include <boost/function.hpp>
#include <boost/program_options/variables_map.hpp>
#include <string>

class GdbClient;

// GDB-server launch through a relay child process.

// Starts the GDB server named by `server-cmd` and the relay; true when both run.
bool start_process(const boost::program_options::variables_map& options);

// Relay mode (`process` given): runs the GDB server and forwards its output.
bool run_cmd(const boost::program_options::variables_map& options);

// Hands every piece of output of the server started by start_process to
// `handler` (on the relay's thread) after printing it; an empty handler stops
// that. Harmless when no server was started.
void set_server_output_handler(boost::function<void(const std::string& text)> handler);

// Ends the relay and the server; harmless when none was started.
void stop_relay();

// Opens the client. With a server started by start_process the connection is
// retried until the server accepts or `server-start-delay` and then the
// client's usual connect time-out have passed, and given up at once when the
// server could not start or failed.
bool connectClient(GdbClient& client, const boost::program_options::variables_map& options);
