/*
 * Holds a fixed list of region names for each AWS partition and picks one by the prefix of the
 * name it is given. The spans refer to constants with static storage, so they stay valid for the
 * whole run.
 */
#include "aws/model/regions.h"

#include <array>

namespace velmora::aws
{

namespace
{

// From botocore's endpoints data (partitions aws, aws-cn, aws-us-gov).
constexpr std::array<std::string_view, 29> STANDARD = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "af-south-1",     "ap-east-1",
    "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4",
    "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ca-central-1",   "ca-west-1",      "eu-central-1",
    "eu-central-2",   "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-south-1",     "eu-south-2",
    "eu-north-1",     "il-central-1",   "me-south-1",     "me-central-1",   "sa-east-1"};
constexpr std::array<std::string_view, 2> CHINA = {"cn-north-1", "cn-northwest-1"};
constexpr std::array<std::string_view, 2> GOVCLOUD = {"us-gov-west-1", "us-gov-east-1"};

} // namespace

std::span<const std::string_view> partition_regions(std::string_view region)
{
    if (region.starts_with("cn-"))
    {
        return CHINA;
    }
    if (region.starts_with("us-gov-"))
    {
        return GOVCLOUD;
    }
    // An empty name or one missing from the tables ends here too, so the result is never empty but
    // need not contain `region`.
    return STANDARD;
}

} // namespace velmora::aws
