#pragma once

#include "core/paths.h"

#include <string>
#include <vector>

namespace velmora::app
{

// Moves config.json aside; answers the exit status.
int reset_config(const core::Paths& paths);

// The whole program: `args` are the arguments after the program name.
int run_main(const std::vector<std::string>& args);

} // namespace velmora::app
