/*
 * Turns a caught exception into the JSON error object that the subcommands share, and returns the
 * exit status for it.
 */
#include "failure_output.h"

#include "aws/aws_errors.h"
#include "core/json_text.h"

namespace velmora::probe
{

int print_failure(const std::exception_ptr& failure, std::string_view profile, std::ostream& out)
{
    const std::exception_ptr translated = aws::translate(failure, profile);
    core::Json json = core::Json::object();
    try
    {
        // An exception_ptr cannot be inspected directly, so it is thrown again to reach the
        // error's fields by type.
        std::rethrow_exception(translated);
    }
    catch (const core::TarnlinkError& error)
    {
        json["error_class"] = aws::short_type_name(error);
        json["cause"] = error.cause();
        json["next_action"] = error.next_action();
    }
    out << core::to_json_text(json);
    return 1;
}

} // namespace velmora::probe
