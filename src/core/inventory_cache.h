#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The last instance list each profile's discovery answered, kept in the support folder so a start or a switch
// shows rows at once while the next discovery runs. What is kept is what the list shows, nothing more: no
// credential, no ARN.
namespace velmora::core
{

inline constexpr int INVENTORY_CACHE_VERSION = 1;
// 50,000 instances take about 10 MB; a file far beyond that was not written by us and is not read.
inline constexpr std::uintmax_t MAX_INVENTORY_CACHE_BYTES = std::uintmax_t{64} * 1024 * 1024;

// One row as the instance list shows it. `source` is "discovered" or "manual".
struct CachedInstance
{
    std::string instance_id{};
    std::optional<std::string> name{};
    std::optional<std::string> state{};
    std::optional<std::string> ssm_status{};
    std::optional<std::string> platform{};
    std::optional<std::string> private_ip{};
    std::string source = "discovered";
    std::optional<std::string> label{};
    bool managed = false;
    std::optional<std::string> region{};

    bool operator==(const CachedInstance&) const = default;
};

// One profile's merged list and when the discovery that produced it finished.
struct InventorySnapshot
{
    std::string profile{};
    std::optional<std::string> region{}; // the region (or the first of several) the list was discovered in
    std::chrono::system_clock::time_point discovered_at{};
    std::vector<CachedInstance> instances{};

    bool operator==(const InventorySnapshot&) const = default;
};

namespace inventory_cache
{

std::string to_text(const InventorySnapshot& snapshot);

// The snapshot in `text`, or absent when it is not one of ours for `profile`: not JSON, another version, another
// profile's, or any row without a usable instance ID.
std::optional<InventorySnapshot> parse(const std::string& text, std::string_view profile);

// The file name for a profile: letters, digits, '-', '_' and '.' kept, every other byte (and a leading dot) as
// "%XX", so no profile name can leave the folder or name another profile's file.
std::string file_name(std::string_view profile);

} // namespace inventory_cache

// The folder of snapshots, one file per profile, each written whole (temporary sibling, rename) with mode 0600.
// Safe to use from any thread; two writers of one profile leave one of their files whole.
class InventoryCache
{
public:
    explicit InventoryCache(std::filesystem::path dir, std::uintmax_t max_bytes = MAX_INVENTORY_CACHE_BYTES);

    // Never throws. A file that is unreadable, too big, damaged or of another version is logged and removed, so
    // the next discovery writes a good one in its place.
    std::optional<InventorySnapshot> load(std::string_view profile) const;
    // Throws std::filesystem::filesystem_error (or std::invalid_argument for text that is not UTF-8).
    void save(const InventorySnapshot& snapshot) const;
    // Never throws.
    void drop(std::string_view profile) const;
    // Removes the snapshot of every profile not in `profiles`; answers how many went. Never throws.
    std::size_t keep_only(const std::vector<std::string>& profiles) const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path file_of(std::string_view profile) const;

private:
    std::filesystem::path dir_;
    std::uintmax_t max_bytes_;
};

} // namespace velmora::core
