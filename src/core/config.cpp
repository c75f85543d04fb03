#include "core/config.h"

#include "core/atomic_file.h"
#include "core/errors.h"

#include <fmt/format.h>

#include <algorithm>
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
constexpr const char* IMPORT_NEXT_ACTION = "Choose a file created by Velmora's Export Config.";
constexpr const char* IMPORT_READ_NEXT_ACTION = "Choose a different file.";

[[noreturn]] void malformed(const std::string& detail)
{
    throw ConfigError("config.json is malformed: " + detail, config::FIX_FILE_NEXT_ACTION);
}

struct ReadFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct ParseFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Throws ReadFailure with the platform's wording of the error.
std::string read_bytes(const fs::path& path)
{
    try
    {
        return read_file(path);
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

// Compact JSON text, built without recursion so that any nesting depth is safe.
std::string compact_text(const Json& root)
{
    struct Frame
    {
        const Json* node;
        Json::const_iterator next;
    };
    std::string out;
    std::vector<Frame> stack;
    const auto open = [&out, &stack](const Json& value) {
        if (value.is_array() || value.is_object())
        {
            out.push_back(value.is_array() ? '[' : '{');
            stack.push_back(Frame{&value, value.cbegin()});
        }
        else
        {
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    };
    open(root);
    while (!stack.empty())
    {
        Frame& top = stack.back();
        if (top.next == top.node->cend())
        {
            out.push_back(top.node->is_array() ? ']' : '}');
            stack.pop_back();
            continue;
        }
        if (top.next != top.node->cbegin())
        {
            out.push_back(',');
        }
        const auto child = top.next++;
        if (top.node->is_object())
        {
            out += Json(child.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            out.push_back(':');
        }
        open(*child); // may grow the stack; `top` is not used after this
    }
    return out;
}

// How a value reads as text where text is expected but not insisted on.
std::string text_form(const Json& value)
{
    switch (value.type())
    {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    default: return compact_text(value);
    }
}

// The member `key` of `object`, or nullptr when missing.
const Json* member(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool missing_or_null(const Json* value)
{
    return value == nullptr || value->is_null();
}

std::optional<std::string> optional_text(const Json& object, const char* key, const std::string& what)
{
    const Json* value = member(object, key);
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

std::string text_or(const Json& object, const char* key, const std::string& what, const char* fallback)
{
    return optional_text(object, key, what).value_or(fallback);
}

std::int64_t whole_number(const Json& object, const char* key, const std::string& what, std::int64_t fallback)
{
    const Json* value = member(object, key);
    if (missing_or_null(value))
    {
        return fallback;
    }
    // Integers beyond the signed 64-bit range cannot be held; they are refused like fractions.
    if (!is_whole_number(*value)
        || (value->is_number_unsigned()
            && value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    {
        malformed(what + " should be a whole number.");
    }
    return value->get<std::int64_t>();
}

bool flag(const Json& object, const char* key, const std::string& what, bool fallback)
{
    const Json* value = member(object, key);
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
    const Json* value = member(object, key);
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

void require_object(const Json& value, const std::string& what)
{
    if (!value.is_object())
    {
        malformed(fmt::format("{} should be an object, got {}.", what, json_type_name(value)));
    }
}

const Json* optional_list(const Json& object, const char* key)
{
    const Json* value = member(object, key);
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
    out.auto_refresh_seconds = whole_number(s, "auto_refresh_seconds", "preferences.auto_refresh_seconds",
                                            DEFAULT_AUTO_REFRESH_SECONDS);
    out.confirm_quit_with_active_sessions =
        flag(s, "confirm_quit_with_active_sessions", "preferences.confirm_quit_with_active_sessions", true);
    out.terminal = text_or(s, "terminal", "preferences.terminal", DEFAULT_TERMINAL);
    out.restart_failed_tunnels = flag(s, "restart_failed_tunnels", "preferences.restart_failed_tunnels", false);
    return out;
}

ManualInstance manual_instance_from(const Json& entry)
{
    require_object(entry, "a manual_instances entry");
    const Json* id = member(entry, "id");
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
    if (!is_instance_id(out.id))
    {
        throw ConfigError(fmt::format("config.json is malformed: manual instance id '{}' is not an instance ID "
                                      "(expected i- followed by 8-17 hex digits).",
                                      out.id),
                          MANUAL_ID_NEXT_ACTION);
    }
    out.label = optional_text(entry, "label", "the label");
    return out;
}

std::string required_tunnel_text(const Json& entry, const char* key)
{
    const Json* value = member(entry, key);
    if (value == nullptr)
    {
        malformed(fmt::format("a tunnel is missing '{}'.", key));
    }
    return text_form(*value);
}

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
    out.autostart = flag(entry, "autostart", "autostart", false);
    const Json* environment = member(entry, "environment");
    if (!missing_or_null(environment))
    {
        const std::string value = text_form(*environment);
        out.environment = environment_from_text(value);
        if (!out.environment)
        {
            const std::string shown = environment->is_string() ? "'" + value + "'" : value;
            throw ConfigError(
                fmt::format("config.json is malformed: tunnel '{}' has an unknown environment {}.", out.name, shown),
                ENVIRONMENT_NEXT_ACTION);
        }
    }
    return out;
}

ShellConfig shell_from(const Json* section)
{
    ShellConfig out;
    if (section == nullptr)
    {
        return out;
    }
    // A null document is meaningful (SSM's default), unlike a missing key.
    if (member(*section, "document") != nullptr)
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

Json optional_json(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

std::string file_text(const AppConfig& config)
{
    return to_json_text(config::to_dict(config));
}

// The version number of a document, refusing anything this build cannot read.
std::int64_t checked_version(const Json& value)
{
    if (!is_whole_number(value))
    {
        throw ConfigError("config.json has no usable version number.", config::FIX_FILE_NEXT_ACTION);
    }
    const bool newer = value.is_number_unsigned()
                           ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(CONFIG_VERSION)
                           : value.get<std::int64_t>() > CONFIG_VERSION;
    if (newer)
    {
        throw ConfigError(fmt::format("config.json was written by a newer version of Velmora (schema v{}, this "
                                      "build understands v{}).",
                                      value.dump(), CONFIG_VERSION),
                          "Update the app, or move the file aside to start from defaults.");
    }
    return value.get<std::int64_t>();
}

} // namespace

bool is_instance_id(std::string_view text)
{
    if (!text.starts_with("i-"))
    {
        return false;
    }
    const std::string_view digits = text.substr(2);
    return digits.size() >= 8 && digits.size() <= 17
           && std::all_of(digits.begin(), digits.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view to_text(Environment environment)
{
    switch (environment)
    {
    case Environment::LOCAL: return "local";
    case Environment::DEV: return "dev";
    case Environment::STAGING: return "staging";
    case Environment::PROD: return "prod";
    }
    return "local";
}

std::optional<Environment> environment_from_text(std::string_view text)
{
    for (const Environment e : {Environment::LOCAL, Environment::DEV, Environment::STAGING, Environment::PROD})
    {
        if (to_text(e) == text)
        {
            return e;
        }
    }
    return std::nullopt;
}

ProfileConfig& ProfileMap::operator[](const std::string& name)
{
    if (ProfileConfig* found = find(name))
    {
        return *found;
    }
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

bool ProfileMap::erase(const std::string& name)
{
    const auto it = index_.find(name);
    if (it == index_.end())
    {
        return false;
    }
    const std::size_t position = it->second;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    index_.erase(it);
    for (auto& entry : index_)
    {
        if (entry.second > position)
        {
            --entry.second;
        }
    }
    return true;
}

namespace config
{

Json migrate(Json data)
{
    const auto it = data.find("version");
    if (it == data.end())
    {
        throw ConfigError("config.json has no usable version number.", FIX_FILE_NEXT_ACTION);
    }
    if (checked_version(*it) == 1)
    {
        *it = CONFIG_VERSION;
    }
    return data;
}

AppConfig from_dict(const Json& data)
{
    if (!data.is_object())
    {
        throw ConfigError("config.json does not contain a JSON object.", FIX_FILE_NEXT_ACTION);
    }
    AppConfig out;
    if (const Json* version = member(data, "version"); !missing_or_null(version))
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
            tunnels.push_back(std::move(entry));
        }
        Json shell = Json::object();
        shell["document"] = optional_json(profile.shell.document);
        shell["command"] = profile.shell.command;

        Json entry = Json::object();
        entry["region"] = optional_json(profile.region);
        entry["manual_instances"] = std::move(manual);
        entry["tunnels"] = std::move(tunnels);
        entry["shell"] = std::move(shell);
        // Names are distinct; appending skips ordered_map's linear search.
        profiles.get_ref<Json::object_t&>().emplace_back(name, std::move(entry));
    }

    Json out = Json::object();
    out["version"] = config.version;
    out["preferences"] = std::move(preferences);
    out["last_profile"] = optional_json(config.last_profile);
    out["profiles"] = std::move(profiles);
    return out;
}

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
        Json data = parse_document(read_bytes(path));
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

void save(const AppConfig& config, const fs::path& path)
{
    write_file_atomically(path, file_text(config), Durability::RenameSync);
}

std::optional<fs::path> quarantine(const fs::path& path, std::chrono::system_clock::time_point now)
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
    fs::path backup = path;
    backup.replace_filename(path.filename().string() + ".corrupt-" + stamp);
    std::error_code ec;
    fs::rename(path, backup, ec);
    if (ec)
    {
        return std::nullopt;
    }
    return backup;
}

void export_to(const AppConfig& config, const fs::path& path)
{
    write_file_plain(path, file_text(config));
}

AppConfig import_from(const fs::path& path)
{
    if (const auto size = oversized(path))
    {
        throw ConfigError(too_large(path.string(), *size), IMPORT_NEXT_ACTION);
    }
    std::string bytes;
    try
    {
        bytes = read_bytes(path);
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
    return from_dict(migrate(std::move(data)));
}

} // namespace config

} // namespace velmora::core
