/*
 * Shortens an ARN to the text after its last slash, or keeps it whole.
 */
#include "aws/model/profile.h"

namespace velmora::aws
{

std::string Identity::short_name() const
{
    const auto slash = arn.rfind('/');
    return slash == std::string::npos ? arn : arn.substr(slash + 1);
}

} // namespace velmora::aws
