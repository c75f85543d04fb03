#pragma once

#include "aws/api/credentials.h"
#include "core/json_text.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::aws::api
{

// Where the AWS CLI keeps the token of one SSO sign-in.
struct SsoTokenSource
{
    std::string profile; // for messages only
    // The sso_session form keys the cache by session name and may refresh; the legacy form by start URL.
    std::optional<std::string> session_name;
    std::string start_url;
    std::string sso_region;
};

inline constexpr std::size_t SSO_TOKEN_FILE_MAX_BYTES = std::size_t{1024} * 1024;

// A cache file's text as its JSON object, which holds "accessToken" and "expiresAt" as texts. Throws
// SsoTokenLoadError.
core::Json parse_sso_token_text(const std::string& text, const SsoTokenSource& source);

// Lower-case hex SHA-1 of the text, the cache file's stem.
std::string sso_cache_key(std::string_view text);
std::filesystem::path sso_token_file(const std::filesystem::path& cache_dir, const SsoTokenSource& source);

struct SsoTokenContext
{
    std::filesystem::path cache_dir;
    CredentialServices* services = nullptr;
    std::chrono::system_clock::time_point now;
    std::chrono::seconds refresh_window{900};
};

// The cached access token. Within the refresh window an sso_session token holding a refresh token and a
// live client registration is renewed through CreateToken and written back (mode 0600); when that fails
// the current token is used while it is still valid. Throws SsoTokenLoadError, SsoTokenExpiredError or
// SsoTokenRefreshError.
std::string load_sso_access_token(const SsoTokenSource& source, const SsoTokenContext& context);

} // namespace velmora::aws::api
