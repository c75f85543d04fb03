#pragma once

#include "aws/aws_errors.h"
#include "core/cancel.h"

#include <spdlog/logger.h>

#include <exception>
#include <string_view>
#include <vector>

namespace velmora::aws
{

// Runs one endpoint source. The listers only make suggestions, so a source that fails in any way contributes
// nothing (not even its earlier pages) and leaves a log line: denials at information level, cancellations at
// debug level, the rest as warnings.
template <typename Entry, typename Walk>
std::vector<Entry> guarded_source(spdlog::logger& log, std::string_view permission, std::string_view profile,
                                  Walk walk) noexcept
{
    try
    {
        return walk();
    }
    catch (const core::CancelledError&)
    {
        try
        {
            log.debug("{} cancelled for profile {}", permission, profile);
        }
        catch (...)
        {}
    }
    catch (const std::exception& failure)
    {
        try
        {
            if (is_access_denied(failure))
            {
                log.info("{} denied for profile {}", permission, profile);
            }
            else
            {
                log.warn("{} failed for profile {}: {}", permission, profile, failure.what());
            }
        }
        catch (...)
        {}
    }
    catch (...)
    {
        try
        {
            log.warn("{} failed for profile {}: unknown failure", permission, profile);
        }
        catch (...)
        {}
    }
    return {};
}

} // namespace velmora::aws
