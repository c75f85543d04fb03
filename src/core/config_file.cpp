// Reading and writing config.json as a file: size and encoding checks, moving a damaged file aside,
// import and export. The document's own rules live in config.cpp.

#include "core/config.h"

#include "core/atomic_file.h"
#include "core/errors.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

// Advice for a file that was reached but holds no usable config; the constant below is for one
// that could not be read.
constexpr const char* IMPORT_NEXT_ACTION = "Choose a file created by Velmora's Export Config.";
constexpr const char* IMPORT_READ_NEXT_ACTION = "Choose a different file.";

// Carries only the platform's wording, without the path, so load() and import_from() can each put
// the path into their own sentence.
struct ReadFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct ParseFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Throws ReadFailure with the platform's wording of the error. The live file is ours and never read through a
// link (SupportFolderError); a file chosen for import may be one.
std::string read_bytes(const fs::path& path, bool owned)
{
    try
    {
        return owned ? read_owned_file(path) : read_file(path);
    }
    catch (const fs::filesystem_error& e)
    {
        throw ReadFailure(e.code().message());
    }
}

// The size of `path` when it is a regular file above MAX_CONFIG_FILE_BYTES.
std::optional<std::uintmax_t> oversized(const fs::path& path)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // A failed size query counts as "not oversized", which leaves a missing or unreadable file to
    // the read that follows and its clearer error. A file of exactly the limit is accepted.
    if (ec || size <= MAX_CONFIG_FILE_BYTES)
    {
        return std::nullopt;
    }
    return size;
}

std::string too_large(const std::string& name, std::uintmax_t size)
{
    return fmt::format("{} is too large to be a Velmora config ({} bytes; the limit is {}).", name, size,
                       MAX_CONFIG_FILE_BYTES);
}

// UTF-8 JSON text to a document; throws ParseFailure with a readable message.
Json parse_document(const std::string& text)
{
    try
    {
        return parse_json_text(text);
    }
    catch (const JsonParseError& e)
    {
        throw ParseFailure(e.what());
    }
}

// The document's messages name config.json, the file they usually come from; an import names the chosen file.
std::string naming_file(const std::string& cause, const fs::path& path)
{
    // Only a leading name is swapped: for /tmp/a.json, "config.json has no x" becomes "/tmp/a.json
    // has no x". A cause that starts differently is returned unchanged.
    constexpr std::string_view LIVE_NAME = "config.json";
    if (cause.starts_with(LIVE_NAME))
    {
        return path.string() + cause.substr(LIVE_NAME.size());
    }
    return cause;
}

std::string file_text(const AppConfig& config)
{
    return to_json_text(config::to_dict(config));
}

// The first of "{name}.corrupt-{stamp}", "{that}.1", ... that names nothing at all (not even a dangling link);
// absent when all MAX_BACKUPS_PER_STAMP are taken or a name cannot be examined.
std::optional<fs::path> free_backup_name(const fs::path& path, std::string_view label, const char* stamp)
{
    const std::string base = fmt::format("{}.{}-{}", path.filename().string(), label, stamp);
    for (int n = 0; n < config::MAX_BACKUPS_PER_STAMP; ++n)
    {
        fs::path candidate = path;
        candidate.replace_filename(n == 0 ? base : fmt::format("{}.{}", base, n));
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(candidate, ec).type();
        if (type == fs::file_type::not_found)
        {
            return candidate;
        }
        if (ec)
        {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

namespace config
{

LoadResult load(const fs::path& path, std::chrono::system_clock::time_point now)
{
    std::string reason;
    try
    {
        std::error_code ec;
        // An error other than "not found" falls through to the read, which reports it.
        if (!fs::exists(path, ec) && !ec)
        {
            return LoadResult{.config = AppConfig{}, .created = true};
        }
        if (const auto size = oversized(path))
        {
            throw ConfigError(too_large("config.json", *size), FIX_FILE_NEXT_ACTION);
        }
        Json data = parse_document(read_bytes(path, true));
        if (!data.is_object())
        {
            throw ConfigError("config.json does not contain a JSON object.", FIX_FILE_NEXT_ACTION);
        }
        return LoadResult{.config = from_dict(migrate(std::move(data)))};
    }
    catch (const ConfigError& e)
    {
        reason = e.message();
    }
    catch (const ReadFailure& e)
    {
        reason = fmt::format("{}: '{}'", e.what(), path.string());
    }
    catch (const ParseFailure& e)
    {
        reason = e.what();
    }
    catch (const std::exception& e)
    {
        reason = user_message(e);
    }
    catch (...)
    {
        reason = user_message(std::current_exception());
    }
    std::optional<fs::path> backup;
    try
    {
        backup = quarantine(path, now);
    }
    catch (...)
    {
        backup = std::nullopt;
    }
    return LoadResult{.config = AppConfig{}, .recovered_from = backup, .reason = reason};
}

// Replaces what is at the path without looking at it. Protecting a damaged file is left to
// Store::save, so callers holding a Store should go through that.
void save(const AppConfig& config, const fs::path& path)
{
    write_file_atomically(path, file_text(config), Durability::RENAME_SYNC);
}

std::optional<fs::path> quarantine(const fs::path& path, std::chrono::system_clock::time_point now)
{
    return move_aside(path, "corrupt", now);
}

std::optional<fs::path> move_aside(const fs::path& path, std::string_view label,
                                   std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr)
    {
        return std::nullopt;
    }
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0)
    {
        return std::nullopt;
    }
    std::optional<fs::path> backup = free_backup_name(path, label, stamp);
    if (!backup)
    {
        return std::nullopt;
    }
    std::error_code ec;
    fs::rename(path, *backup, ec);
    if (ec)
    {
        return std::nullopt;
    }
    return backup;
}

Store::Store(fs::path path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {}

LoadResult Store::load()
{
    LoadResult result = config::load(path_, clock_());
    // Remembers that defaults are in use while the damaged original still sits at path_, so the
    // next save does not overwrite it.
    damaged_in_place_ = result.reason.has_value() && !result.recovered_from.has_value();
    return result;
}

void Store::save(const AppConfig& config)
{
    if (damaged_in_place_)
    {
        // Removed or moved by the user in the meantime: nothing left to protect.
        std::error_code ec;
        const bool gone = fs::symlink_status(path_, ec).type() == fs::file_type::not_found;
        // The move is tried again on each save until it succeeds or the file is gone; until then
        // the save is refused and the flag stays set.
        if (!gone && !quarantine(path_, clock_()))
        {
            throw ConfigError(fmt::format("Could not save your change: the damaged {} could not be moved aside, and "
                                          "saving would replace it.",
                                          path_.string()),
                              "Move that file elsewhere or fix it; until then changes are kept only while Velmora "
                              "runs.");
        }
        // Cleared before the write: even if the write throws, the damaged file is already out of
        // the way and needs no second move.
        damaged_in_place_ = false;
    }
    config::save(config, path_);
}

std::optional<fs::path> Store::replace(const AppConfig& config)
{
    std::optional<fs::path> backup;
    std::error_code ec;
    if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found)
    {
        backup = move_aside(path_, "before-import", clock_());
        if (!backup)
        {
            throw ConfigError(
                fmt::format("The current {} could not be moved aside, so nothing was replaced.", path_.string()),
                "Move that file elsewhere yourself, then try again.");
        }
    }
    try
    {
        config::save(config, path_);
    }
    catch (...)
    {
        if (backup)
        {
            fs::rename(*backup, path_, ec);
        }
        throw;
    }
    damaged_in_place_ = false;
    return backup;
}

void export_to(const AppConfig& config, const fs::path& path)
{
    write_user_file(path, file_text(config));
}

AppConfig import_from(const fs::path& path)
{
    std::error_code ec;
    const fs::file_type type = fs::status(path, ec).type();
    // A pipe or a device would block the read or never end; a folder is left to the read, which names it.
    if (!ec && type != fs::file_type::regular && type != fs::file_type::directory && type != fs::file_type::not_found)
    {
        throw ConfigError(fmt::format("Could not read {}: not a regular file.", path.string()),
                          IMPORT_READ_NEXT_ACTION);
    }
    if (const auto size = oversized(path))
    {
        throw ConfigError(too_large(path.string(), *size), IMPORT_NEXT_ACTION);
    }
    std::string bytes;
    try
    {
        bytes = read_bytes(path, false);
    }
    catch (const ReadFailure& e)
    {
        throw ConfigError(fmt::format("Could not read {}: {}.", path.string(), e.what()), IMPORT_READ_NEXT_ACTION);
    }
    Json data;
    try
    {
        data = parse_document(bytes);
    }
    catch (const ParseFailure& e)
    {
        throw ConfigError(fmt::format("{} is not valid JSON: {}.", path.string(), e.what()), IMPORT_NEXT_ACTION);
    }
    if (!data.is_object())
    {
        throw ConfigError(fmt::format("{} does not contain a JSON object.", path.string()), IMPORT_NEXT_ACTION);
    }
    try
    {
        return from_dict(migrate(std::move(data)));
    }
    catch (const ConfigError& e)
    {
        throw ConfigError(naming_file(e.cause(), path), e.next_action());
    }
}

} // namespace config

} // namespace velmora::core
