#pragma once

#include "core/paths.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The sign-ins the AWS configuration holds: each SSO session (or legacy start URL) with the profiles that share
// it and when its cached token ends, and each MFA role whose code's credentials are held in memory.
namespace velmora::aws
{

struct SignIn
{
    // What the token cache is keyed by: "sso-session NAME", "start URL" or "mfa PROFILE".
    std::string key;
    // What the user knows it by: the sso-session name, the start URL, or the MFA profile.
    std::string label;
    // The profiles one sign-in serves, in configuration order.
    std::vector<std::string> profiles;
    // Absent when nothing valid or readable is cached.
    std::optional<std::chrono::system_clock::time_point> expires_at;
    bool mfa = false;

    bool valid_at(std::chrono::system_clock::time_point now) const { return expires_at && *expires_at > now; }
    bool operator==(const SignIn&) const = default;
};

struct SignInScan
{
    std::vector<SignIn> sign_ins;
    // Changes whenever the config or credentials file does (their contents, hashed).
    std::string config_stamp;
    // The folders and files a watcher should follow.
    std::filesystem::path sso_cache_dir;
    std::vector<std::filesystem::path> config_files;

    bool operator==(const SignInScan&) const = default;
};

// Reads the shared files and the token cache of `env`'s home; no network call. Unreadable configuration
// answers no sign-ins (the environment check reports it).
SignInScan scan_sign_ins(const core::EnvMap& env);

// The sign-in `profile` depends on, if any.
const SignIn* sign_in_of(const std::vector<SignIn>& sign_ins, const std::string& profile);

} // namespace velmora::aws
