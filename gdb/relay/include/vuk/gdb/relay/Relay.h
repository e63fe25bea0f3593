#pragma once

#include <boost/program_options/variables_map.hpp>

class GdbClient;

// GDB-server launch through a relay child process.

// Starts the GDB server named by `server-cmd` and the relay; true when both run.
bool startServerRelay(const boost::program_options::variables_map& options);

// Relay mode (`process` given): runs the GDB server and forwards its output.
bool runRelay(const boost::program_options::variables_map& options);

// Ends the relay and the server; harmless when none was started.
void stopServerRelay();

// Opens the client. With a server started by startServerRelay the connection is
// retried until the server accepts or `server-start-delay` and then the
// client's usual connect time-out have passed, and given up at once when the
// server could not start or failed.
bool connectClient(GdbClient& client, const boost::program_options::variables_map& options);
