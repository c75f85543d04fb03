#pragma once

#include "aws/model/instance.h"
#include "core/inventory_cache.h"

#include <QString>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app
{

// The rows as the cache keeps them, and back.
std::vector<core::CachedInstance> cached_rows(const std::vector<aws::Instance>& instances);
std::vector<aws::Instance> instances_of(const core::InventorySnapshot& snapshot);

// Beside the summary: how old the rows on screen are ("Updated 4 min ago"), and whether the last refresh of
// them failed.
QString freshness_text(std::chrono::system_clock::duration age, bool stale);

} // namespace velmora::app
