#pragma once

#include <boost/program_options/variables_map.hpp>

// The programming sequence of `vuk-gdb load`: true when the target was
// programmed and started.
bool program(const boost::program_options::variables_map& options);
