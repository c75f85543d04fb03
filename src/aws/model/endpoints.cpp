/*
 * Formats both endpoint kinds alike; an empty label still leaves the dash and its spaces at the
 * end.
 */
#include "aws/model/endpoints.h"

#include <fmt/format.h>

namespace velmora::aws
{

std::string RdsEndpoint::display_text() const
{
    return fmt::format("{}:{} \u2014 {}", host, port, label);
}

std::string ElastiCacheEndpoint::display_text() const
{
    return fmt::format("{}:{} \u2014 {}", host, port, label);
}

} // namespace velmora::aws
