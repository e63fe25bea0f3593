#pragma once

#include <boost/program_options/variables_map.hpp>

// The programming sequence of `vuk-gdb load`: 0 when the target was
// programmed and started, 1 on failure; with --run, the run's exit code.
int program(const boost::program_options::variables_map& options);
