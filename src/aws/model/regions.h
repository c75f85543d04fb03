#pragma once

#include <span>
#include <string_view>

namespace velmora::aws
{

// The regions of the partition `region` belongs to (aws, aws-cn or aws-us-gov), in the order the console lists
// them; the standard partition's for a region it does not know, or none.
std::span<const std::string_view> partition_regions(std::string_view region);

} // namespace velmora::aws
