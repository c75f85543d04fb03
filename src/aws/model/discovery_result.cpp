/*
 * Turns the discovery flags into at most one banner text. The first matching test returns, so an
 * unreachable AWS hides any denials recorded beside it.
 */
#include "aws/model/discovery_result.h"

namespace velmora::aws
{

std::optional<std::string> DiscoveryResult::note() const
{
    if (unreachable)
    {
        return "Discovery is unavailable \u2014 Velmora could not reach AWS. Only manually added instances are shown.";
    }
    // Must precede the single tests: with both flags set, the ssm_denied branch would return first
    // and leave out the EC2 denial.
    if (ssm_denied && ec2_denied)
    {
        return "Discovery is unavailable \u2014 this identity cannot call ssm:DescribeInstanceInformation or "
               "ec2:DescribeInstances. Only manually added instances are shown.";
    }
    if (ssm_denied)
    {
        return "SSM inventory unavailable \u2014 this identity cannot call ssm:DescribeInstanceInformation, so "
               "reachability is unknown.";
    }
    if (ec2_denied)
    {
        return "Instance names unavailable \u2014 this identity cannot call ec2:DescribeInstances.";
    }
    return std::nullopt;
}

} // namespace velmora::aws
