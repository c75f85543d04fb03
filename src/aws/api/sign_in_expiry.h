#pragma once

#include "aws/api/shared_config.h"
#include "aws/api/sso_token.h"

#include <chrono>
#include <filesystem>
#include <optional>

// When a sign-in ends, read from what the AWS CLI leaves behind, and when to say so. Pure but for the one
// read of a token cache file.
namespace velmora::aws::api
{

inline constexpr std::chrono::minutes EXPIRY_WARNING_LEAD{10};

// Where the profile's SSO token is cached; absent for a profile that does not sign in through SSO, or whose
// sso-session is missing.
std::optional<SsoTokenSource> sso_token_source(const SharedConfig& config, const std::string& profile);

// The expiresAt of the cached token; absent when there is none or it cannot be read. Never throws.
std::optional<std::chrono::system_clock::time_point> sso_token_expiry(const std::filesystem::path& cache_dir,
                                                                      const SsoTokenSource& source);

// Whole minutes left, rounded up (0 once it has ended), as a warning counts them down.
std::chrono::minutes minutes_left(std::chrono::system_clock::time_point expires,
                                  std::chrono::system_clock::time_point now);

// Still valid, and ending within `lead`.
bool expiry_warning_due(std::chrono::system_clock::time_point expires, std::chrono::system_clock::time_point now,
                        std::chrono::minutes lead = EXPIRY_WARNING_LEAD);

} // namespace velmora::aws::api
