#pragma once

#include "core/errors.h"

#include <exception>
#include <ostream>
#include <string_view>

namespace velmora::probe
{

// A failure in the probe's own input (not an AWS failure), shown like every other failure.
class InputError : public core::TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

// Prints {"error_class", "cause", "next_action"} for a failure translated for `profile`; answers exit status 1.
int print_failure(const std::exception_ptr& failure, std::string_view profile, std::ostream& out);

} // namespace velmora::probe
