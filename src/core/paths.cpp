#include "core/paths.h"

#include "core/owned_files.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace velmora::core
{

EnvMap process_environment()
{
    EnvMap env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        std::string item(*entry);
        // The first '=' separates name from value, so "A=b=c" becomes "A" with "b=c".
        const auto eq = item.find('=');
        if (eq != std::string::npos)
        {
            env.emplace(item.substr(0, eq), item.substr(eq + 1));
        }
    }
    return env;
}

namespace
{

std::optional<std::string> passwd_home(const char* user)
{
    // sysconf answers -1 when it has no size to suggest, hence the fixed fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384U);
    passwd entry{};
    passwd* result = nullptr;
    const int rc = user != nullptr ? getpwnam_r(user, &entry, buffer.data(), buffer.size(), &result)
                                   : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    // An unknown user is reported as rc 0 with a null result, so rc alone is not enough.
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr)
    {
        return std::nullopt;
    }
    // pw_dir points into the local buffer and must be copied before returning.
    return std::string(result->pw_dir);
}

std::string current_home()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    {
        return home;
    }
    return passwd_home(nullptr).value_or("/");
}

} // namespace

std::string expand_user(const std::string& path)
{
    if (path.empty() || path.front() != '~')
    {
        return path;
    }
    const auto slash = path.find('/');
    // For "~bob/x" the slash is at 4, giving user "bob" and rest "/x".
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty())
    {
        return current_home() + rest;
    }
    const auto home = passwd_home(user.c_str());
    // An unknown user leaves the text alone, as a shell does.
    return home ? *home + rest : path;
}

std::filesystem::path legacy_support_folder()
{
    return std::filesystem::path(expand_user("~")) / "Library" / "Application Support" / APP_DIR_NAME;
}

namespace
{

// An XDG base directory from `env`, or its default under the home folder. A relative value counts as unset, as
// the XDG base directory rules have it.
std::filesystem::path xdg_base(const EnvMap& env, const char* name, const char* fallback)
{
    if (const auto it = env.find(name); it != env.end() && !it->second.empty() && it->second.front() == '/')
    {
        return it->second;
    }
    return std::filesystem::path(expand_user("~")) / fallback;
}

} // namespace

Paths Paths::resolve(const std::optional<EnvMap>& env, Platform platform)
{
    const EnvMap values = env ? *env : process_environment();
    if (const auto it = values.find(HOME_ENV_VAR); it != values.end() && !it->second.empty())
    {
        return Paths(expand_user(it->second));
    }
    if (platform == Platform::MACOS)
    {
        return Paths(legacy_support_folder());
    }
    return {xdg_base(values, "XDG_STATE_HOME", ".local/state") / XDG_DIR_NAME,
            xdg_base(values, "XDG_CONFIG_HOME", ".config") / XDG_DIR_NAME};
}

void Paths::ensure() const
{
    // A root the user points at through a link of their own is fine (a ~/.config kept in a dotfiles checkout);
    // below it every folder is ours alone.
    ensure_private_directory(home_, FolderLink::FOLLOW_OWN);
    ensure_private_directory(logs_dir());
    ensure_private_directory(tmp_dir());
    if (config_dir_ != home_)
    {
        ensure_private_directory(config_dir_, FolderLink::FOLLOW_OWN);
    }
}

namespace
{

bool is_config_entry(const std::string& name)
{
    // The file, its temporary sibling and the backups of a damaged one.
    return name == "config.json" || name.rfind("config.json.", 0) == 0;
}

// Renames, or copies and removes where the two folders are on different file systems.
void move_entry(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (!ec)
    {
        return;
    }
    if (ec != std::errc::cross_device_link)
    {
        throw std::filesystem::filesystem_error("cannot move", from, to, ec);
    }
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(from);
}

} // namespace

std::optional<LegacyMove> move_legacy_folder(const Paths& paths, const std::filesystem::path& legacy)
{
    std::error_code ec;
    if (paths.config_dir() == paths.home() || !std::filesystem::is_directory(legacy, ec) ||
        std::filesystem::exists(paths.config_file(), ec))
    {
        return std::nullopt;
    }
    LegacyMove report{.from = legacy, .moved = {}, .problems = {}};
    paths.ensure();
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(legacy, ec))
    {
        entries.push_back(entry.path());
    }
    for (const std::filesystem::path& entry : entries)
    {
        const std::string name = entry.filename().string();
        // The earlier build's lock is the caller's to hold and to let go.
        if (name == "velmora.lock")
        {
            continue;
        }
        const std::filesystem::path to = (is_config_entry(name) ? paths.config_dir() : paths.home()) / name;
        try
        {
            // The new layout made logs and tmp already: an empty one gives way to the earlier one's.
            if (std::filesystem::is_directory(to, ec) && std::filesystem::is_empty(to, ec))
            {
                std::filesystem::remove(to, ec);
            }
            if (std::filesystem::exists(std::filesystem::symlink_status(to, ec)))
            {
                report.problems.push_back(name + ": " + to.string() + " exists already");
                continue;
            }
            move_entry(entry, to);
            report.moved.push_back(to);
        }
        catch (const std::filesystem::filesystem_error& e)
        {
            report.problems.push_back(name + ": " + e.code().message());
        }
    }
    if (report.problems.empty())
    {
        std::filesystem::remove(legacy / "velmora.lock", ec);
        std::filesystem::remove(legacy, ec);
    }
    return report;
}

} // namespace velmora::core
