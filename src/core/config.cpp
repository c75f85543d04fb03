/*
 * Turns the JSON document of config.json into an AppConfig and back, refusing malformed values
 * with a ConfigError that carries a next action. migrate settles the version number, from_dict
 * reads section by section through the small typed readers at the top, and to_dict writes a
 * document from_dict accepts. Most readers treat null like a missing key; the exceptions are
 * required tunnel texts, list entries, profile values and the shell document. ProfileMap keeps
 * profiles in insertion order beside an index from name to position, and the two must change
 * together.
 */
#include "core/config.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json_members.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

constexpr const char* MANUAL_ID_NEXT_ACTION = "Fix or remove that entry, or delete the file to start from defaults.";
constexpr const char* ENVIRONMENT_NEXT_ACTION =
    "Use local, dev, staging, prod or null, or delete it to start from defaults.";
constexpr const char* CHECK_NEXT_ACTION =
    "Use auto, postgres, mysql, redis, memcached, http, greeting, tcp or none, or "
    "delete it to check by the remote port.";
constexpr const char* NEWER_VERSION_NEXT_ACTION = "Update the app, or move the file aside to start from defaults.";

// Being noreturn, it lets the readers use a value straight after the check that would have called
// it.
[[noreturn]] void malformed(const std::string& detail)
{
    throw ConfigError("config.json is malformed: " + detail, config::FIX_FILE_NEXT_ACTION);
}

// How a value reads as text where text is expected but not insisted on.
std::string text_form(const Json& value)
{
    // Booleans and null get the spellings True, False and None, so a null tunnel name is read as
    // the text "None" rather than refused.
    switch (value.type())
    {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::null:
        return "None";
    case Json::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    default:
        return compact_json_text(value);
    }
}

bool missing_or_null(const Json* value)
{
    return value == nullptr || value->is_null();
}

// Missing and null both come back absent, while an empty string is kept as a present value.
// Callers that mind the difference, such as manual_instance_from, check for themselves.
std::optional<std::string> optional_text(const Json& object, const char* key, const std::string& what)
{
    const Json* value = find_member(object, key);
    if (missing_or_null(value))
    {
        return std::nullopt;
    }
    if (!value->is_string())
    {
        malformed(what + " should be text.");
    }
    return value->get<std::string>();
}

// The fallback replaces a missing or null value, not an empty string.
std::string text_or(const Json& object, const char* key, const std::string& what, const char* fallback)
{
    return optional_text(object, key, what).value_or(fallback);
}

// Checks the type and that the number fits, not whether it makes sense for the field: negative
// numbers pass. The parser holds large positive integers as unsigned, so 9223372036854775808, one
// past the signed maximum, is refused here instead of wrapping to a negative number.
std::int64_t whole_number(const Json& object, const char* key, const std::string& what, std::int64_t fallback)
{
    const Json* value = find_member(object, key);
    if (missing_or_null(value))
    {
        return fallback;
    }
    // Integers beyond the signed 64-bit range cannot be held; they are refused like fractions.
    if (!is_whole_number(*value) ||
        (value->is_number_unsigned() &&
         value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    {
        malformed(what + " should be a whole number.");
    }
    return value->get<std::int64_t>();
}

// Accepts JSON booleans alone: 1 or "true" is refused, not converted.
bool flag(const Json& object, const char* key, const std::string& what, bool fallback)
{
    const Json* value = find_member(object, key);
    if (missing_or_null(value))
    {
        return fallback;
    }
    if (!value->is_boolean())
    {
        malformed(what + " should be true or false.");
    }
    return value->get<bool>();
}

// The section at `key` when it is an object; nullptr when missing or null.
const Json* optional_section(const Json& object, const char* key, const std::string& what)
{
    const Json* value = find_member(object, key);
    if (missing_or_null(value))
    {
        return nullptr;
    }
    if (!value->is_object())
    {
        malformed(fmt::format("{} should be an object, got {}.", what, json_type_name(*value)));
    }
    return value;
}

// Stricter than optional_section: null is refused too, since a list entry or a profile has to be
// there to be read.
void require_object(const Json& value, const std::string& what)
{
    if (!value.is_object())
    {
        malformed(fmt::format("{} should be an object, got {}.", what, json_type_name(value)));
    }
}

// An empty list is returned as a list, though for the callers here it has the same effect as
// nullptr: nothing is added.
const Json* optional_list(const Json& object, const char* key)
{
    const Json* value = find_member(object, key);
    if (missing_or_null(value))
    {
        return nullptr;
    }
    if (!value->is_array())
    {
        malformed(fmt::format("{} should be a list.", key));
    }
    return value;
}

// Without a section the result is a default Preferences. With one, a key that is missing or null
// takes the fallback named in its line, so those fallbacks should agree with the struct's own
// defaults.
Preferences preferences_from(const Json* section)
{
    Preferences out;
    if (section == nullptr)
    {
        return out;
    }
    const Json& s = *section;
    out.aws_binary = optional_text(s, "aws_binary", "preferences.aws_binary");
    out.plugin_binary = optional_text(s, "plugin_binary", "preferences.plugin_binary");
    out.auto_refresh_seconds =
        whole_number(s, "auto_refresh_seconds", "preferences.auto_refresh_seconds", DEFAULT_AUTO_REFRESH_SECONDS);
    out.confirm_quit_with_active_sessions =
        flag(s, "confirm_quit_with_active_sessions", "preferences.confirm_quit_with_active_sessions", true);
    out.terminal = text_or(s, "terminal", "preferences.terminal", DEFAULT_TERMINAL);
    out.restart_failed_tunnels = flag(s, "restart_failed_tunnels", "preferences.restart_failed_tunnels", false);
    out.tunnel_check_seconds =
        whole_number(s, "tunnel_check_seconds", "preferences.tunnel_check_seconds", DEFAULT_TUNNEL_CHECK_SECONDS);
    out.desktop_notifications = flag(s, "desktop_notifications", "preferences.desktop_notifications", true);
    out.keep_running_in_tray = flag(s, "keep_running_in_tray", "preferences.keep_running_in_tray", false);
    out.start_at_login = flag(s, "start_at_login", "preferences.start_at_login", false);
    out.sign_in_no_browser = flag(s, "sign_in_no_browser", "preferences.sign_in_no_browser", false);
    out.sign_in_timeout_seconds = whole_number(s, "sign_in_timeout_seconds", "preferences.sign_in_timeout_seconds",
                                               DEFAULT_SIGN_IN_TIMEOUT_SECONDS);
    // Raised to at least 1 on reading, so 0 or -4 becomes 1. The other numbers are kept as
    // written; tunnel_check_seconds, for one, is bounded later, in tunnel_check_interval.
    out.refresh_concurrency = std::max<std::int64_t>(
        1, whole_number(s, "refresh_concurrency", "preferences.refresh_concurrency", DEFAULT_REFRESH_CONCURRENCY));
    return out;
}

// The id is checked from coarse to fine: present, text, not empty, then shaped like an instance
// ID. The last check has its own error because its advice is to fix or remove this one entry.
ManualInstance manual_instance_from(const Json& entry)
{
    require_object(entry, "a manual_instances entry");
    const Json* id = find_member(entry, "id");
    if (missing_or_null(id))
    {
        malformed("a manual instance has no id.");
    }
    if (!id->is_string())
    {
        malformed("manual_instances[].id should be text.");
    }
    ManualInstance out;
    out.id = id->get<std::string>();
    if (out.id.empty())
    {
        malformed("a manual instance has no id.");
    }
    if (!is_manual_instance_id(out.id))
    {
        throw ConfigError(fmt::format("config.json is malformed: manual instance id '{}' is not an instance ID "
                                      "(expected i- followed by 8-17 hex digits).",
                                      out.id),
                          MANUAL_ID_NEXT_ACTION);
    }
    out.label = optional_text(entry, "label", "the label");
    return out;
}

// Insists that the key exists and nothing more. Whatever value it has goes through text_form, so
// the number 7 is taken as text instead of failing the whole file.
std::string required_tunnel_text(const Json& entry, const char* key)
{
    const Json* value = find_member(entry, key);
    if (value == nullptr)
    {
        malformed(fmt::format("a tunnel is missing '{}'.", key));
    }
    return text_form(*value);
}

// Needs id, name and target_instance; a missing or null port is read as 0, and the other fields
// may be left out. An unknown environment or check throws instead of falling back, so a typing
// mistake is not silently replaced by a default.
TunnelDef tunnel_from(const Json& entry)
{
    require_object(entry, "a tunnels entry");
    TunnelDef out;
    out.id = required_tunnel_text(entry, "id");
    out.name = required_tunnel_text(entry, "name");
    out.target_instance = required_tunnel_text(entry, "target_instance");
    out.remote_port = whole_number(entry, "remote_port", "remote_port", 0);
    out.local_port = whole_number(entry, "local_port", "local_port", 0);
    out.remote_host = optional_text(entry, "remote_host", "remote_host");
    out.region = optional_text(entry, "region", "region");
    out.autostart = flag(entry, "autostart", "autostart", false);
    const Json* environment = find_member(entry, "environment");
    if (!missing_or_null(environment))
    {
        const std::string value = text_form(*environment);
        out.environment = environment_from_text(value);
        if (!out.environment)
        {
            // Quotes mark what was text in the file: "qa" is shown as 'qa', the number 5 as plain
            // 5.
            const std::string shown = environment->is_string() ? "'" + value + "'" : value;
            throw ConfigError(
                fmt::format("config.json is malformed: tunnel '{}' has an unknown environment {}.", out.name, shown),
                ENVIRONMENT_NEXT_ACTION);
        }
    }
    const Json* check = find_member(entry, "check");
    // Missing or null leaves the check as TunnelDef sets it, which keeps files written before the
    // field existed readable.
    if (!missing_or_null(check))
    {
        const std::string value = text_form(*check);
        const std::optional<CheckKind> kind = check_kind_from_text(value);
        if (!kind)
        {
            const std::string shown = check->is_string() ? "'" + value + "'" : value;
            throw ConfigError(
                fmt::format("config.json is malformed: tunnel '{}' has an unknown check {}.", out.name, shown),
                CHECK_NEXT_ACTION);
        }
        out.check = *kind;
    }
    // Not compared with known engines: resolve_check goes by the port when it does not recognise
    // the name.
    out.engine = optional_text(entry, "engine", "engine");
    return out;
}

// A missing section, or a section without "document", keeps the ShellConfig default; an explicit
// null clears the document. For "command", null and missing both mean the default. to_dict relies
// on this difference.
ShellConfig shell_from(const Json* section)
{
    ShellConfig out;
    if (section == nullptr)
    {
        return out;
    }
    // A null document is meaningful (SSM's default), unlike a missing key.
    if (find_member(*section, "document") != nullptr)
    {
        out.document = optional_text(*section, "document", "shell.document");
    }
    out.command = text_or(*section, "command", "shell.command", DEFAULT_SHELL_COMMAND);
    return out;
}

ProfileConfig profile_from(const std::string& name, const Json& value)
{
    require_object(value, "profiles." + name);
    ProfileConfig out;
    out.region = optional_text(value, "region", "region");
    if (const Json* list = optional_list(value, "regions"))
    {
        for (const Json& region : *list)
        {
            // The type is tested first because get_ref throws the JSON library's own exception on
            // a value that is not a string, and the user would miss the ConfigError and its
            // advice.
            if (!region.is_string() || region.get_ref<const std::string&>().empty())
            {
                malformed("regions should be a list of region names.");
            }
            // Repeated regions are dropped and the first position stays: a, b, a is read as a, b.
            // The search is linear.
            if (std::find(out.regions.begin(), out.regions.end(), region.get<std::string>()) == out.regions.end())
            {
                out.regions.push_back(region.get<std::string>());
            }
        }
    }
    if (const Json* list = optional_list(value, "manual_instances"))
    {
        for (const Json& entry : *list)
        {
            out.manual_instances.push_back(manual_instance_from(entry));
        }
    }
    if (const Json* list = optional_list(value, "tunnels"))
    {
        for (const Json& entry : *list)
        {
            out.tunnels.push_back(tunnel_from(entry));
        }
    }
    out.shell = shell_from(optional_section(value, "shell", "shell"));
    return out;
}

// Writes an absent value as null, which optional_text reads back as absent.
Json optional_json(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// The version number of a document, refusing anything this build cannot read.
std::int64_t checked_version(const Json& value)
{
    // A whole number beyond 64 bits reaches us as a float at or above 2^64: still a version, and a newer one.
    constexpr double BEYOND_64_BITS = 18446744073709551616.0;
    // Must come before the whole-number test, so that a version such as 1e30 is reported as newer
    // rather than unusable. A float like 1.5 falls through to that test. The bound is 2^64, as
    // smaller positive integers are still held exactly as unsigned.
    if (value.is_number_float() && std::isfinite(value.get<double>()) && value.get<double>() >= BEYOND_64_BITS)
    {
        throw ConfigError(fmt::format("config.json was written by a newer version of Velmora (schema v{:.0f}, this "
                                      "build understands v{}).",
                                      value.get<double>(), CONFIG_VERSION),
                          NEWER_VERSION_NEXT_ACTION);
    }
    if (!is_whole_number(value))
    {
        throw ConfigError("config.json has no usable version number.", config::FIX_FILE_NEXT_ACTION);
    }
    // Compared in the type the value is held in. Read as signed, an unsigned 2^63 would turn
    // negative and pass for an old version.
    const bool newer = value.is_number_unsigned()
                           ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(CONFIG_VERSION)
                           : value.get<std::int64_t>() > CONFIG_VERSION;
    if (newer)
    {
        throw ConfigError(fmt::format("config.json was written by a newer version of Velmora (schema v{}, this "
                                      "build understands v{}).",
                                      value.dump(), CONFIG_VERSION),
                          NEWER_VERSION_NEXT_ACTION);
    }
    // The value is at most CONFIG_VERSION here, so the signed type holds it.
    return value.get<std::int64_t>();
}

} // namespace

// Lower-case hex only: "i-0abc1234" passes with 8 digits, while "i-0ABC1234" and "i-0abc123" do
// not. The size is tested before the digits, so a bare "i-" is refused although all_of is true for
// an empty range.
bool is_manual_instance_id(std::string_view text)
{
    if (!text.starts_with("i-"))
    {
        return false;
    }
    const std::string_view digits = text.substr(2);
    return digits.size() >= 8 && digits.size() <= 17 && std::all_of(digits.begin(), digits.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Finds the profile or appends a default one, so a mere lookup should use find, which adds
// nothing. Do not keep the returned reference across an erase, which shifts later entries down.
ProfileConfig& ProfileMap::operator[](const std::string& name)
{
    if (ProfileConfig* found = find(name))
    {
        return *found;
    }
    // Indexed before the append: the current size is the position the new entry is about to take.
    index_.emplace(name, entries_.size());
    return entries_.emplace_back(name, ProfileConfig{}).second;
}

ProfileConfig* ProfileMap::find(const std::string& name)
{
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const ProfileConfig* ProfileMap::find(const std::string& name) const
{
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Removes the profile while the others keep their order, and answers false for an unknown name.
// Its cost grows with the number of profiles, since both the list and the index are adjusted.
bool ProfileMap::erase(const std::string& name)
{
    const auto it = index_.find(name);
    if (it == index_.end())
    {
        return false;
    }
    // Copied out because the loop below still needs it after the index entry is gone.
    const std::size_t position = it->second;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    index_.erase(it);
    for (auto& entry : index_)
    {
        // Entries behind the gap have moved down by one. With a, b, c at 0, 1, 2, erasing b puts c
        // at 1, and its index must follow from 2 to 1 or find would read past the end.
        if (entry.second > position)
        {
            --entry.second;
        }
    }
    return true;
}

namespace config
{

// Works on its own copy and returns it. A document without a version is refused here, though
// from_dict tolerates one, and checked_version throws for a newer schema.
Json migrate(Json data)
{
    const auto it = data.find("version");
    if (it == data.end())
    {
        throw ConfigError("config.json has no usable version number.", FIX_FILE_NEXT_ACTION);
    }
    // Going up from version 1 changes the number and nothing else; keys an older file lacks get
    // their fallbacks when from_dict reads it.
    if (checked_version(*it) == 1)
    {
        *it = CONFIG_VERSION;
    }
    return data;
}

// All or nothing: the first bad value anywhere throws, and no partly read configuration is
// returned. Missing or null sections give defaults, no last profile and no profiles.
AppConfig from_dict(const Json& data)
{
    if (!data.is_object())
    {
        throw ConfigError("config.json does not contain a JSON object.", FIX_FILE_NEXT_ACTION);
    }
    AppConfig out;
    // Without a version the AppConfig default stands. A newer one throws before any section is
    // read, so the user is told to update rather than that some unfamiliar value is malformed.
    if (const Json* version = find_member(data, "version"); !missing_or_null(version))
    {
        out.version = checked_version(*version);
    }
    out.preferences = preferences_from(optional_section(data, "preferences", "preferences"));
    out.last_profile = optional_text(data, "last_profile", "last_profile");
    if (const Json* profiles = optional_section(data, "profiles", "profiles"))
    {
        for (const auto& [name, value] : profiles->items())
        {
            out.profiles[name] = profile_from(name, value);
        }
    }
    return out;
}

// Absent optional values are mostly written as null to keep the keys visible in the file. The
// exceptions, left out altogether, are a tunnel's region, an empty region list and a default
// refresh_concurrency.
Json to_dict(const AppConfig& config)
{
    const Preferences& p = config.preferences;
    Json preferences = Json::object();
    preferences["aws_binary"] = optional_json(p.aws_binary);
    preferences["plugin_binary"] = optional_json(p.plugin_binary);
    preferences["auto_refresh_seconds"] = p.auto_refresh_seconds;
    preferences["confirm_quit_with_active_sessions"] = p.confirm_quit_with_active_sessions;
    preferences["terminal"] = p.terminal;
    preferences["restart_failed_tunnels"] = p.restart_failed_tunnels;
    preferences["tunnel_check_seconds"] = p.tunnel_check_seconds;
    preferences["desktop_notifications"] = p.desktop_notifications;
    preferences["keep_running_in_tray"] = p.keep_running_in_tray;
    preferences["start_at_login"] = p.start_at_login;
    preferences["sign_in_no_browser"] = p.sign_in_no_browser;
    preferences["sign_in_timeout_seconds"] = p.sign_in_timeout_seconds;
    // Omitting the default loses nothing, as preferences_from puts the same constant back when the
    // key is missing.
    if (p.refresh_concurrency != DEFAULT_REFRESH_CONCURRENCY)
    {
        preferences["refresh_concurrency"] = p.refresh_concurrency;
    }

    Json profiles = Json::object();
    for (const auto& [name, profile] : config.profiles)
    {
        Json manual = Json::array();
        for (const ManualInstance& m : profile.manual_instances)
        {
            Json entry = Json::object();
            entry["id"] = m.id;
            entry["label"] = optional_json(m.label);
            manual.push_back(std::move(entry));
        }
        Json tunnels = Json::array();
        for (const TunnelDef& t : profile.tunnels)
        {
            Json entry = Json::object();
            entry["id"] = t.id;
            entry["name"] = t.name;
            entry["target_instance"] = t.target_instance;
            entry["remote_host"] = optional_json(t.remote_host);
            entry["remote_port"] = t.remote_port;
            entry["local_port"] = t.local_port;
            entry["autostart"] = t.autostart;
            entry["environment"] = t.environment ? Json(std::string(to_text(*t.environment))) : Json(nullptr);
            entry["check"] = std::string(to_text(t.check));
            entry["engine"] = optional_json(t.engine);
            // A missing region is read back as absent, just as null would be.
            if (t.region)
            {
                entry["region"] = *t.region;
            }
            tunnels.push_back(std::move(entry));
        }
        Json shell = Json::object();
        // Has to be written even when absent: shell_from takes null as no document, but a missing
        // key as the default one, so leaving it out would change the setting on the next read.
        shell["document"] = optional_json(profile.shell.document);
        shell["command"] = profile.shell.command;

        Json entry = Json::object();
        entry["region"] = optional_json(profile.region);
        if (!profile.regions.empty())
        {
            entry["regions"] = profile.regions;
        }
        entry["manual_instances"] = std::move(manual);
        entry["tunnels"] = std::move(tunnels);
        entry["shell"] = std::move(shell);
        // Names are distinct; appending skips ordered_map's linear search.
        profiles.get_ref<Json::object_t&>().emplace_back(name, std::move(entry));
    }

    Json out = Json::object();
    // Written as the AppConfig holds it, not set to CONFIG_VERSION here.
    out["version"] = config.version;
    out["preferences"] = std::move(preferences);
    out["last_profile"] = optional_json(config.last_profile);
    out["profiles"] = std::move(profiles);
    return out;
}

} // namespace config

// Zero or less means no checks and gives nullopt. A positive value below
// LEAST_TUNNEL_CHECK_SECONDS is raised to it for the caller, while the stored preference stays as
// it was and is saved unchanged.
std::optional<std::chrono::seconds> Preferences::tunnel_check_interval() const
{
    if (tunnel_check_seconds <= 0)
    {
        return std::nullopt;
    }
    return std::chrono::seconds(std::max(tunnel_check_seconds, LEAST_TUNNEL_CHECK_SECONDS));
}

} // namespace velmora::core
