/*
 * Works out from the shared config which cached SSO token belongs to a profile, reads that token's
 * expiry, and does the arithmetic for a countdown and its warning. The source found by the first
 * function tells the second which cache file to open. The last two take the current time as an
 * argument, so they read no clock.
 */
#include "aws/api/sign_in_expiry.h"

#include "aws/api/credential_time.h"
#include "aws/api/errors.h"
#include "core/atomic_file.h"

#include <exception>
#include <system_error>

namespace velmora::aws::api
{

std::optional<SsoTokenSource> sso_token_source(const SharedConfig& config, const std::string& profile)
{
    const Section* section = config.profile(profile);
    if (section == nullptr)
    {
        return std::nullopt;
    }
    // Gives a copy of the setting, treating a null section, a missing key and an empty value alike
    // as absent.
    const auto value = [](const Section* from, std::string_view key) -> std::optional<std::string> {
        const std::string* found = from != nullptr ? from->get(key) : nullptr;
        return found != nullptr && !found->empty() ? std::optional<std::string>(*found) : std::nullopt;
    };
    SsoTokenSource source;
    source.profile = profile;
    // A named session wins over any sso_start_url in the profile itself, and a name without its
    // section ends the search instead of falling back to that URL.
    if (const auto session = value(section, "sso_session"))
    {
        const Section* session_section = config.sso_session(*session);
        if (session_section == nullptr)
        {
            return std::nullopt;
        }
        source.session_name = *session;
        source.start_url = value(session_section, "sso_start_url").value_or("");
        source.sso_region = value(session_section, "sso_region").value_or("");
        return source;
    }
    // Without a session the start URL identifies the cached token, so it is required here, while a
    // missing region is left empty.
    const auto start_url = value(section, "sso_start_url");
    if (!start_url)
    {
        return std::nullopt;
    }
    source.start_url = *start_url;
    source.sso_region = value(section, "sso_region").value_or("");
    return source;
}

std::optional<std::chrono::system_clock::time_point> sso_token_expiry(const std::filesystem::path& cache_dir,
                                                                      const SsoTokenSource& source)
{
    try
    {
        const std::filesystem::path path = sso_token_file(cache_dir, source);
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        // The size is checked before the file is read, so an oversized one never gets loaded; a
        // missing file fails here through the error code.
        if (error || size > SSO_TOKEN_FILE_MAX_BYTES)
        {
            return std::nullopt;
        }
        const core::Json token = parse_sso_token_text(core::read_file(path), source);
        return parse_iso8601(token["expiresAt"].get<std::string>());
    }
    catch (const std::exception&)
    {
        // Missing, half-written or foreign: no sign-in to count on, which the next change may mend.
        return std::nullopt;
    }
}

std::chrono::minutes minutes_left(std::chrono::system_clock::time_point expires,
                                  std::chrono::system_clock::time_point now)
{
    // Without this, a time well past would give a negative count. Otherwise 61 seconds left count
    // as 2 minutes.
    if (expires <= now)
    {
        return std::chrono::minutes(0);
    }
    return std::chrono::ceil<std::chrono::minutes>(expires - now);
}

bool expiry_warning_due(std::chrono::system_clock::time_point expires, std::chrono::system_clock::time_point now,
                        std::chrono::minutes lead)
{
    // Compares exact durations, not rounded minutes: with a lead of 10 minutes, 10:00 left is due
    // and 10:01 is not. An expiry equal to now has already ended.
    return expires > now && expires - now <= lead;
}

} // namespace velmora::aws::api
