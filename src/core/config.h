#pragma once

#include "core/check_kind.h"
#include "core/enum_text.h"
#include "core/json_text.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::core
{

inline constexpr std::int64_t CONFIG_VERSION = 2;
inline constexpr std::int64_t DEFAULT_AUTO_REFRESH_SECONDS = 300;
// How often each running tunnel is checked end to end; 0 turns the checks off, and anything between 0 and the
// least interval means the least.
inline constexpr std::int64_t DEFAULT_TUNNEL_CHECK_SECONDS = 60;
inline constexpr std::int64_t DEFAULT_SIGN_IN_TIMEOUT_SECONDS = 300;
inline constexpr std::int64_t LEAST_TUNNEL_CHECK_SECONDS = 5;
// How many profiles a refresh of every profile lists at once.
inline constexpr std::int64_t DEFAULT_REFRESH_CONCURRENCY = 4;
inline constexpr const char* DEFAULT_SHELL_DOCUMENT = "AWS-StartInteractiveCommand";
inline constexpr const char* DEFAULT_SHELL_COMMAND = "cd ~ && bash";
inline constexpr const char* DEFAULT_TERMINAL = "Terminal";
// Real configs are a few kilobytes; anything bigger is refused unread rather than costing seconds and gigabytes.
inline constexpr std::uintmax_t MAX_CONFIG_FILE_BYTES = std::uintmax_t{4} * 1024 * 1024;
// What config.json accepts as a hand-added instance: "i-" and 8 to 17 lower-case hex digits, nothing else.
// The add-instance dialog checks with this too, since what it accepts is saved there.
bool is_manual_instance_id(std::string_view text);

struct Preferences
{
    std::optional<std::string> aws_binary{};
    std::optional<std::string> plugin_binary{};
    std::int64_t auto_refresh_seconds = DEFAULT_AUTO_REFRESH_SECONDS;
    bool confirm_quit_with_active_sessions = true;
    std::string terminal = DEFAULT_TERMINAL;
    bool restart_failed_tunnels = false;
    std::int64_t tunnel_check_seconds = DEFAULT_TUNNEL_CHECK_SECONDS;
    // Desktop notifications when a tunnel fails, when its restarts give up, and before a sign-in expires.
    bool desktop_notifications = true;
    // Closing the window leaves the application (and its tunnels) running in the tray.
    bool keep_running_in_tray = false;
    // The desktop starts the application at login (in the tray, when it keeps running there).
    bool start_at_login = false;
    // The banner's sign-in passes --no-browser to `aws sso login`, and gives up after this long.
    bool sign_in_no_browser = false;
    std::int64_t sign_in_timeout_seconds = DEFAULT_SIGN_IN_TIMEOUT_SECONDS;
    std::int64_t refresh_concurrency = DEFAULT_REFRESH_CONCURRENCY;

    // The interval the checks run at: absent when they are off.
    std::optional<std::chrono::seconds> tunnel_check_interval() const;

    bool operator==(const Preferences&) const = default;
};

struct ManualInstance
{
    std::string id{};
    std::optional<std::string> label{};

    bool operator==(const ManualInstance&) const = default;
};

enum class Environment
{
    LOCAL,
    DEV,
    STAGING,
    PROD,
};

inline constexpr EnumTexts<Environment, 4> ENVIRONMENT_TEXTS{{
    {Environment::LOCAL, "local"},
    {Environment::DEV, "dev"},
    {Environment::STAGING, "staging"},
    {Environment::PROD, "prod"},
}};

inline std::string_view to_text(Environment environment)
{
    return text_of(ENVIRONMENT_TEXTS, environment);
}

// Exact, case-sensitive match of one of the four texts.
inline std::optional<Environment> environment_from_text(std::string_view text)
{
    return enum_from_text(ENVIRONMENT_TEXTS, text);
}

struct TunnelDef
{
    std::string id{};
    std::string name{};
    std::string target_instance{};
    std::int64_t remote_port = 0;
    std::int64_t local_port = 0;
    std::optional<std::string> remote_host{}; // absent: forward to the instance itself
    bool autostart = false;
    std::optional<Environment> environment{};
    CheckKind check = CheckKind::AUTO;
    // The engine of the RDS or ElastiCache endpoint the host was picked from, as the service names it; absent for a
    // host typed by hand. Kept as read, known to this build or not.
    std::optional<std::string> engine{};
    // Absent: the profile's region (the override or its own); set for a tunnel to another of its regions.
    std::optional<std::string> region{};

    bool operator==(const TunnelDef&) const = default;
};

struct ShellConfig
{
    // Absent: a plain start-session with SSM's own default document.
    std::optional<std::string> document = DEFAULT_SHELL_DOCUMENT;
    std::string command = DEFAULT_SHELL_COMMAND;

    bool operator==(const ShellConfig&) const = default;
};

struct ProfileConfig
{
    std::optional<std::string> region{};
    // Several regions listed side by side; empty: the one region above (or the profile's own).
    std::vector<std::string> regions{};
    std::vector<ManualInstance> manual_instances{};
    std::vector<TunnelDef> tunnels{};
    ShellConfig shell{};

    bool operator==(const ProfileConfig&) const = default;
};

// Profile name to its config, in insertion order (the order written to the file), with constant-time lookup.
class ProfileMap
{
public:
    using Entry = std::pair<std::string, ProfileConfig>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    // The named profile, appended with defaults when missing.
    ProfileConfig& operator[](const std::string& name);
    ProfileConfig* find(const std::string& name);
    const ProfileConfig* find(const std::string& name) const;
    bool contains(const std::string& name) const { return find(name) != nullptr; }
    bool erase(const std::string& name);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    bool operator==(const ProfileMap&) const = default;

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_; // name to position in entries_
};

struct AppConfig
{
    std::int64_t version = CONFIG_VERSION;
    Preferences preferences{};
    std::optional<std::string> last_profile{};
    ProfileMap profiles{};

    // That profile's config, created and stored empty on first access.
    ProfileConfig& profile(const std::string& name) { return profiles[name]; }

    bool operator==(const AppConfig&) const = default;
};

struct LoadResult
{
    const AppConfig config{};
    const bool created = false;                                  // no file existed
    const std::optional<std::filesystem::path> recovered_from{}; // where an unusable file was moved
    const std::optional<std::string> reason{};                   // why the file was not used

    bool operator==(const LoadResult&) const = default;
};

namespace config
{

inline constexpr const char* FIX_FILE_NEXT_ACTION = "Fix the file, or delete it to start from defaults.";

// The config in `path`; never throws. No file: defaults with `created`. An unusable file (unreadable, larger
// than MAX_CONFIG_FILE_BYTES, not UTF-8 JSON, invalid, or from a newer version) is moved aside by quarantine
// and defaults answered.
LoadResult load(const std::filesystem::path& path,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the file durably (temporary sibling, fsync, atomic rename). Throws on failure.
void save(const AppConfig& config, const std::filesystem::path& path);

// How many backups one second of local time can name: "{stamp}" itself, then "{stamp}.1" up to "{stamp}.99".
inline constexpr int MAX_BACKUPS_PER_STAMP = 100;

// Renames `path` to "{name}.corrupt-{YYYYMMDD}-{HHMMSS}" (local time of `now`) beside it, or to the first of
// "{that}.1", "{that}.2", ... that names nothing, so that no backup is ever replaced (a clock set back names a
// second twice). Answers the backup, or nothing when the rename failed or every name is taken.
std::optional<std::filesystem::path>
quarantine(const std::filesystem::path& path,
           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same under "{name}.{label}-{YYYYMMDD}-{HHMMSS}", for a backup named after why it was made.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view label,
                                                std::chrono::system_clock::time_point now);

// The same text as save, written to `path` through a temporary sibling (a failed write leaves nothing behind;
// the folder must exist). Throws std::filesystem::filesystem_error on failure.
void export_to(const AppConfig& config, const std::filesystem::path& path);

// Reads an exported file; every failure is a ConfigError whose message names `path` (the document's own
// messages, which name config.json when loading, too). Never touches the live config.
AppConfig import_from(const std::filesystem::path& path);

// config.json for one run: loaded once, then saved after every change. A damaged file that could not be moved
// aside stays the user's: until it has been moved, each save first tries the move again and, while that fails,
// writes nothing and throws ConfigError, so the caller keeps the change in memory and tells the user.
class Store
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit Store(std::filesystem::path path, Clock clock = std::chrono::system_clock::now);

    LoadResult load();
    // Throws ConfigError while a damaged file is still in the way; write failures as `save` does.
    void save(const AppConfig& config);
    // Puts `config` in the file's place: the file there, if any, is moved aside first (as
    // "config.json.before-import-{stamp}", never deleted) and its backup answered; a failed write moves it back. Throws
    // ConfigError when it cannot be moved aside (nothing is written then), and write failures as `save` does.
    std::optional<std::filesystem::path> replace(const AppConfig& config);
    // Whether a damaged file the last load could not move aside is still waiting at the path.
    bool damaged_file_in_place() const { return damaged_in_place_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    Clock clock_;
    bool damaged_in_place_ = false;
};

// Brings a parsed document to the current version; throws ConfigError when it has no usable or a newer version.
Json migrate(Json data);

// Validates a migrated document; throws ConfigError naming the first bad value in file order.
// A non-text tunnel id, name or target_instance is taken as its text form: decimal digits for a
// number, "None"/"True"/"False" for null/true/false, compact JSON text for an array or object.
AppConfig from_dict(const Json& data);

Json to_dict(const AppConfig& config);

} // namespace config

} // namespace velmora::core
