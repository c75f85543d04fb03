/*
 * Stores the last known instance list of each profile in a JSON file of its own. save turns a
 * snapshot into text and replaces the profile's file; load checks the file's type and size, reads
 * it and has parse accept or refuse it as a whole. An unusable cache comes back as no snapshot,
 * and one that is too large or does not parse is also deleted. Loading, saving, dropping and
 * clean-up all find files through file_name, so changing its mapping would cut them off from files
 * already written.
 */
#include "core/inventory_cache.h"

#include "core/atomic_file.h"
#include "core/json_members.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/owned_files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

namespace velmora::core
{

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace
{

constexpr std::string_view SUFFIX = ".json";

std::shared_ptr<spdlog::logger> cache_log()
{
    return logger("tarnlink.core.inventory_cache");
}

void put_text(Json& object, const char* key, const std::optional<std::string>& value)
{
    if (value)
    {
        object[key] = *value;
    }
}

// Leaves out whatever row_of fills in by itself: absent texts, a source of "discovered" and a
// false `managed`. The defaults of the two functions must stay the same, or rows would change when
// read back.
Json row_json(const CachedInstance& row)
{
    Json object = Json::object();
    object["id"] = row.instance_id;
    put_text(object, "name", row.name);
    put_text(object, "state", row.state);
    put_text(object, "ssm_status", row.ssm_status);
    put_text(object, "platform", row.platform);
    put_text(object, "private_ip", row.private_ip);
    if (row.source != "discovered")
    {
        object["source"] = row.source;
    }
    put_text(object, "label", row.label);
    if (row.managed)
    {
        object["managed"] = true;
    }
    put_text(object, "region", row.region);
    return object;
}

std::optional<CachedInstance> row_of(const Json& object)
{
    std::optional<std::string> id = text_member(object, "id");
    if (!id || id->empty())
    {
        return std::nullopt;
    }
    CachedInstance row{.instance_id = std::move(*id),
                       .name = text_member(object, "name"),
                       .state = text_member(object, "state"),
                       .ssm_status = text_member(object, "ssm_status"),
                       .platform = text_member(object, "platform"),
                       .private_ip = text_member(object, "private_ip"),
                       .source = text_member(object, "source").value_or("discovered"),
                       .label = text_member(object, "label"),
                       .managed = false,
                       .region = text_member(object, "region")};
    // An unknown source refuses the row, and through parse the whole snapshot.
    if (row.source != "discovered" && row.source != "manual")
    {
        return std::nullopt;
    }
    const Json* managed = find_member(object, "managed");
    row.managed = managed != nullptr && managed->is_boolean() && managed->get<bool>();
    return row;
}

// A failure is only logged, since the callers can go on without the removal.
void remove_quietly(const fs::path& path)
{
    std::error_code error;
    fs::remove(path, error);
    if (error)
    {
        cache_log()->warn("Could not remove the inventory cache {}: {}", path.filename().string(), error.message());
    }
}

// A leading dot is escaped so that a profile such as ".dev" does not become a hidden file. The
// percent sign is not among the kept bytes, so it is escaped too and two different profiles cannot
// get the same name.
bool keeps_byte(unsigned char byte, bool first)
{
    if (first && byte == '.')
    {
        return false;
    }
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '_' || byte == '.';
}

} // namespace

namespace inventory_cache
{

std::string to_text(const InventorySnapshot& snapshot)
{
    Json rows = Json::array();
    for (const CachedInstance& row : snapshot.instances)
    {
        rows.push_back(row_json(row));
    }
    Json root = Json::object();
    root["version"] = INVENTORY_CACHE_VERSION;
    root["profile"] = snapshot.profile;
    if (snapshot.region)
    {
        root["region"] = *snapshot.region;
    }
    root["discovered_at_ms"] = chr::duration_cast<chr::milliseconds>(snapshot.discovered_at.time_since_epoch()).count();
    root["instances"] = std::move(rows);
    return compact_json_text(root) + "\n";
}

std::optional<InventorySnapshot> parse(const std::string& text, std::string_view profile)
{
    Json root;
    try
    {
        root = parse_json_text(text);
    }
    catch (const JsonParseError&)
    {
        return std::nullopt;
    }
    const Json* version = find_member(root, "version");
    // Any other version, older or newer, is refused and load then deletes the file, so a change of
    // format needs a new version number but no conversion of old files.
    if (version == nullptr || !is_whole_number(*version) || *version != INVENTORY_CACHE_VERSION)
    {
        return std::nullopt;
    }
    const Json* at = find_member(root, "discovered_at_ms");
    const Json* rows = find_member(root, "instances");
    // The stored profile is compared as well as the file name: where the file system ignores case,
    // "Dev" and "dev" reach the same file, and neither may be given the other's instances.
    if (text_member(root, "profile") != std::string(profile) || at == nullptr || !is_whole_number(*at) ||
        rows == nullptr || !rows->is_array())
    {
        return std::nullopt;
    }
    InventorySnapshot snapshot{
        .profile = std::string(profile),
        .region = text_member(root, "region"),
        .discovered_at = chr::system_clock::time_point(chr::milliseconds(
            at->is_number_unsigned() ? static_cast<std::int64_t>(at->get<std::uint64_t>()) : at->get<std::int64_t>())),
        .instances = {}};
    snapshot.instances.reserve(rows->size());
    for (const Json& object : *rows)
    {
        // One bad row refuses everything, since a list that had quietly lost an instance would
        // look complete.
        std::optional<CachedInstance> row = row_of(object);
        if (!row)
        {
            return std::nullopt;
        }
        snapshot.instances.push_back(std::move(*row));
    }
    return snapshot;
}

// Writes each byte that is not kept as a percent sign and two hex digits: "team/a b" becomes
// "team%2Fa%20b.json". A slash in a profile therefore cannot lead out of the cache folder.
std::string file_name(std::string_view profile)
{
    std::string name;
    name.reserve(profile.size() + SUFFIX.size());
    for (std::size_t i = 0; i < profile.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(profile[i]);
        if (keeps_byte(byte, i == 0))
        {
            name.push_back(static_cast<char>(byte));
        }
        else
        {
            name += fmt::format("%{:02X}", byte);
        }
    }
    return name + std::string(SUFFIX);
}

} // namespace inventory_cache

InventoryCache::InventoryCache(fs::path dir, std::uintmax_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}

fs::path InventoryCache::file_of(std::string_view profile) const
{
    return dir_ / inventory_cache::file_name(profile);
}

std::optional<InventorySnapshot> InventoryCache::load(std::string_view profile) const
{
    const fs::path path = file_of(profile);
    std::string text;
    try
    {
        const UniqueFd fd = open_owned_file(path, O_RDONLY);
        struct stat info
        {};
        // Asked of the open descriptor, not the path, so the file checked is the one read below
        // even if the name is replaced meanwhile.
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        {
            throw fs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
        }
        // Checked before reading, so a file found too large is not brought into memory. A file of
        // exactly the limit is accepted.
        if (static_cast<std::uintmax_t>(info.st_size) > max_bytes_)
        {
            cache_log()->warn("Ignoring the inventory cache {}: {} bytes is beyond the limit", path.filename().string(),
                              info.st_size);
            remove_quietly(path);
            return std::nullopt;
        }
        text = read_to_end(fd.get(), path);
    }
    catch (const fs::filesystem_error& error)
    {
        // A profile without a cache is normal and not logged. After other errors the file stays,
        // since its content has not been judged.
        if (error.code() != std::errc::no_such_file_or_directory)
        {
            cache_log()->warn("Ignoring the inventory cache {}: {}", path.filename().string(), error.code().message());
        }
        return std::nullopt;
    }
    catch (const std::exception& error)
    {
        cache_log()->warn("Ignoring the inventory cache {}: {}", path.filename().string(), error.what());
        return std::nullopt;
    }
    std::optional<InventorySnapshot> snapshot = inventory_cache::parse(text, profile);
    if (!snapshot)
    {
        cache_log()->warn("Ignoring the inventory cache {}: damaged or of another version", path.filename().string());
        remove_quietly(path);
    }
    return snapshot;
}

void InventoryCache::save(const InventorySnapshot& snapshot) const
{
    ensure_private_directory(dir_);
    write_file_atomically(file_of(snapshot.profile), inventory_cache::to_text(snapshot), Durability::RENAME,
                          PRIVATE_FILE_MODE);
}

void InventoryCache::drop(std::string_view profile) const
{
    const fs::path path = file_of(profile);
    std::error_code error;
    // The status is that of the entry itself, so a link is removed and not what it points to. When
    // the status cannot be read, nothing is removed.
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found && !error)
    {
        remove_quietly(path);
    }
}

std::size_t InventoryCache::keep_only(const std::vector<std::string>& profiles) const
{
    // Encoded names are compared, so file names need no decoding back to profiles.
    std::set<std::string> kept;
    for (const std::string& profile : profiles)
    {
        kept.insert(inventory_cache::file_name(profile));
    }
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator entries(dir_, error);
    if (error)
    {
        return 0;
    }
    for (const fs::directory_entry& entry : entries)
    {
        const std::string name = entry.path().filename().string();
        // Entries with another ending, such as "dev.json.lock", are left alone. The size test also
        // passes over a file named just ".json".
        if (name.size() > SUFFIX.size() && name.ends_with(SUFFIX) && !kept.contains(name))
        {
            remove_quietly(entry.path());
            ++removed;
        }
    }
    return removed;
}

} // namespace velmora::core
