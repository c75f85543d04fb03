/*
 * Works out which sign-ins the profiles of the shared AWS config depend on, and when each one
 * expires. A scan reads the files and caches and groups profiles that share an SSO session or
 * start URL under one entry, while a profile with an MFA serial gets an entry of its own. A lookup
 * then finds the entry for a given profile.
 */
#include "aws/sign_ins.h"

#include "aws/api/session.h"
#include "aws/api/sign_in_expiry.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/log.h"

#include <algorithm>
#include <exception>
#include <functional>

namespace velmora::aws
{

namespace
{

// A file that cannot be read counts as empty text, so the stamp can be computed even when a config
// file is missing.
std::string file_text(const std::string& path)
{
    try
    {
        return path.empty() ? std::string() : core::read_file(path);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

std::filesystem::path cache_dir_of(const core::EnvMap& env)
{
    const auto home = env.find("HOME");
    return std::filesystem::path(home != env.end() ? home->second : core::expand_user("~")) / ".aws/sso/cache";
}

} // namespace

SignInScan scan_sign_ins(const core::EnvMap& env)
{
    SignInScan scan;
    scan.sso_cache_dir = cache_dir_of(env);
    const api::ConfigFileLocations where = api::ConfigFileLocations::from_environment(env);
    for (const std::string& file : {where.config_file, where.credentials_file})
    {
        if (!file.empty())
        {
            scan.config_files.emplace_back(file);
        }
    }
    // The zero byte marks where one file ends, so text moved from one file to the other still
    // changes the hashed input. std::hash promises equal results only within one run of the
    // program, so the stamp must not be stored for a later one.
    scan.config_stamp = std::to_string(
        std::hash<std::string>{}(file_text(where.config_file) + '\0' + file_text(where.credentials_file)));
    api::SharedConfig config;
    try
    {
        config = api::SharedConfig::load(where);
    }
    catch (const std::exception& e)
    {
        // The paths and the stamp are already filled in at this point, so a config that fails to
        // load still returns them, with no sign-ins.
        core::logger("tarnlink.aws.sign_ins")->debug("No sign-ins read: {}", core::type_name(e));
        return scan;
    }
    const std::shared_ptr<api::CredentialCache> mfa = api::process_mfa_credential_cache();
    for (const api::Section& profile : config.profiles())
    {
        // MFA is tested first, so a profile that has both an MFA serial and SSO settings is listed
        // under MFA only.
        if (const std::string* serial = profile.get("mfa_serial"); serial != nullptr && !serial->empty())
        {
            scan.sign_ins.push_back(
                {"mfa " + profile.name, profile.name, {profile.name}, mfa->expiry(profile.name), true});
            continue;
        }
        const std::optional<api::SsoTokenSource> source = api::sso_token_source(config, profile.name);
        if (!source)
        {
            continue;
        }
        // The prefix keeps a session name and a start URL from colliding. Profiles "dev" and
        // "prod" on session "corp" share the key "sso-session corp" and become one entry naming
        // both, its expiry read once.
        const std::string key =
            source->session_name ? "sso-session " + *source->session_name : "start URL " + source->start_url;
        const auto same = std::find_if(scan.sign_ins.begin(), scan.sign_ins.end(),
                                       [&](const SignIn& known) { return known.key == key; });
        if (same != scan.sign_ins.end())
        {
            same->profiles.push_back(profile.name);
            continue;
        }
        scan.sign_ins.push_back({key,
                                 source->session_name.value_or(source->start_url),
                                 {profile.name},
                                 api::sso_token_expiry(scan.sso_cache_dir, *source),
                                 false});
    }
    return scan;
}

// The result points into `sign_ins` and is valid only while that vector lives unchanged; it is
// null when no entry names the profile.
const SignIn* sign_in_of(const std::vector<SignIn>& sign_ins, const std::string& profile)
{
    const auto found = std::find_if(sign_ins.begin(), sign_ins.end(), [&](const SignIn& sign_in) {
        return std::find(sign_in.profiles.begin(), sign_in.profiles.end(), profile) != sign_in.profiles.end();
    });
    return found != sign_ins.end() ? &*found : nullptr;
}

} // namespace velmora::aws
