#pragma once

// The runtime file shared by several writers: the app and velmora-probe may run tunnels from one support
// folder, and each must record its own without dropping the other's.

#include "core/runtime_file.h"

#include <filesystem>
#include <set>
#include <string>

namespace velmora::core
{

// What a merge keeps: `recorded` less every entry named in `owned` (the writer's own, past and present) and
// every entry of another writer whose process is gone, then `entries`, in that order.
RuntimeEntries merged_runtime_entries(const RuntimeEntries& recorded, const std::set<std::string>& owned,
                                      const RuntimeEntries& entries, const LivenessCheck& is_alive = {});

// Makes `entries` this writer's whole record, keeping the live entries of other writers: reads, merges and
// rewrites the file under the lock beside it ("runtime.json.lock"). `owned` names every tunnel id this writer
// has recorded. Throws std::filesystem::filesystem_error as write_runtime_file does, and when the lock
// cannot be taken.
void record_runtime_entries(const std::filesystem::path& path, const std::set<std::string>& owned,
                            const RuntimeEntries& entries, const LivenessCheck& is_alive = {});

// Removes the entry under `tunnel_id`, under the same lock, and rewrites the file only when there was one.
// Answers whether one was removed. Throws as record_runtime_entries does.
bool remove_runtime_entry(const std::filesystem::path& path, const std::string& tunnel_id);

} // namespace velmora::core
