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
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384U);
    passwd entry{};
    passwd* result = nullptr;
    const int rc = user != nullptr ? getpwnam_r(user, &entry, buffer.data(), buffer.size(), &result)
                                   : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr)
    {
        return std::nullopt;
    }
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

Paths Paths::resolve(const std::optional<EnvMap>& env)
{
    const EnvMap values = env ? *env : process_environment();
    if (const auto it = values.find(HOME_ENV_VAR); it != values.end() && !it->second.empty())
    {
        return Paths(expand_user(it->second));
    }
    return Paths(std::filesystem::path(expand_user("~")) / "Library" / "Application Support" / APP_DIR_NAME);
}

void Paths::ensure() const
{
    // A root the user points at through a link of their own is fine; below it every folder is ours alone.
    ensure_private_directory(home_, FolderLink::FOLLOW_OWN);
    ensure_private_directory(logs_dir());
    ensure_private_directory(tmp_dir());
}

} // namespace velmora::core
