#pragma once

#include "aws/model/discovery_result.h"
#include "aws/paging.h"
#include "aws/profiles.h"
#include "core/config.h"
#include "core/json_text.h"

#include <map>
#include <string>
#include <vector>

// The instance list of one profile: SSM's inventory merged with EC2's detail, plus the instances the user
// added by ID. Either AWS source may be denied without discovery failing.
namespace velmora::aws
{

// The largest pages the services allow, so a big fleet costs as few round trips as possible.
inline constexpr int SSM_PAGE_SIZE = 50;
inline constexpr int EC2_PAGE_SIZE = 1000;

struct DiscoveryPageSizes
{
    int ssm = SSM_PAGE_SIZE;
    int ec2 = EC2_PAGE_SIZE;
};

// One source's items by instance ID, as the service describes each.
using Inventory = std::map<std::string, core::Json>;

// The merged instances, ordered by sort_instances. Manual entries keep their label and gain the manual
// marking; those neither inventory knows are added with their ID and label alone.
std::vector<Instance> merge_inventories(const Inventory& ssm, const Inventory& ec2,
                                        const std::vector<core::ManualInstance>& manual);

// SSM DescribeInstanceInformation and EC2 DescribeInstances (running and stopped), every page of each, the two
// at the same time. Network calls: pool thread only. An access denial of a source empties it and sets its
// flag; any other failure is raised translated, SSM's before EC2's (as if SSM had been asked first), and so is a
// listing that goes beyond `limits`.
DiscoveryResult discover(const Clients& clients, const std::vector<core::ManualInstance>& manual = {},
                         DiscoveryPageSizes page_sizes = {}, const PageLimits& limits = {});

// One discovery per region (each set of clients is one region), side by side, merged into one list whose rows
// carry their region. With one region it is `discover` itself, rows without a region.
DiscoveryResult discover_regions(const std::vector<Clients>& by_region,
                                 const std::vector<core::ManualInstance>& manual = {},
                                 DiscoveryPageSizes page_sizes = {}, const PageLimits& limits = {});

// The manual entries alone, merged the same way, flagged unreachable. Makes no call.
DiscoveryResult manual_only(const std::vector<core::ManualInstance>& manual = {});

} // namespace velmora::aws
