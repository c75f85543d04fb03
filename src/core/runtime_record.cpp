/*
 * Updates a runtime file that several processes share, so that each changes only the entries it
 * means to. Both updating functions take the lock before they read and hold it until the rewrite
 * is done; otherwise an entry written by another process in between would be lost. The merge
 * itself works on the entries alone.
 */
#include "core/runtime_record.h"

#include "core/file_lock.h"

#include <stdexcept>

namespace velmora::core
{

RuntimeEntries merged_runtime_entries(const RuntimeEntries& recorded, const std::set<std::string>& owned,
                                      const RuntimeEntries& entries, const LivenessCheck& is_alive)
{
    const LivenessCheck alive = is_alive ? is_alive : LivenessCheck(is_process_alive);
    RuntimeEntries merged;
    for (const auto& item : recorded)
    {
        // Dropped even when alive: `entries` holds the writer's current state, and a kept copy
        // would put the same id in twice.
        if (owned.contains(item.first))
        {
            continue;
        }
        try
        {
            // A dead process is no orphan to end later; its entry would only pile up.
            if (alive(item.second.pid))
            {
                merged.push_back(item);
            }
        }
        catch (const std::out_of_range&)
        {
            // Not a process id at all: nothing to end later either.
        }
    }
    merged.insert(merged.end(), entries.begin(), entries.end());
    return merged;
}

void record_runtime_entries(const std::filesystem::path& path, const std::set<std::string>& owned,
                            const RuntimeEntries& entries, const LivenessCheck& is_alive)
{
    // A bare file name has an empty parent path, which create_directories() would not accept.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(parent);
    const FileLock lock = FileLock::acquire(update_lock_file(path));
    // The merge is finished before writing starts, so an exception from the liveness test leaves
    // the file as it was.
    write_runtime_file(path, merged_runtime_entries(read_runtime_file(path), owned, entries, is_alive));
}

bool remove_runtime_entry(const std::filesystem::path& path, const std::string& tunnel_id)
{
    if (!std::filesystem::exists(path))
    {
        return false;
    }
    const FileLock lock = FileLock::acquire(update_lock_file(path));
    RuntimeEntries entries = read_runtime_file(path);
    const auto removed = std::erase_if(entries, [&](const auto& item) { return item.first == tunnel_id; });
    if (removed == 0)
    {
        return false;
    }
    write_runtime_file(path, entries);
    return true;
}

} // namespace velmora::core
