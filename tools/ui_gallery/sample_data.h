#pragma once

// Rows a real profile shows, shared by the pages that draw the lists and the whole window.

#include "aws/model/instance.h"
#include "core/history.h"
#include "core/runtime_file.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gallery
{

// The moment every page's "last used" and uptime texts are measured against.
extern const std::chrono::system_clock::time_point SAMPLE_NOW;
extern const core::LocalDateTime SAMPLE_LOCAL_NOW;

aws::Instance sample_instance(std::string id, std::optional<std::string> name, std::optional<std::string> state,
                              std::optional<std::string> ping);
// Seven instances: short and long names, every reachability, one without a name, one added by hand.
std::vector<aws::Instance> sample_inventory();

} // namespace velmora::gallery
