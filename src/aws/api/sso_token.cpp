/*
 * Finds the access token that an AWS CLI single sign-on left in its cache folder, and renews it
 * when it is close to expiry. The cache file's name is derived from the session name or start URL;
 * its text is read, checked as JSON and measured against the caller's clock. A token with enough
 * time left is returned without locking. Otherwise a lock is taken, the file is read again, and a
 * refresh is tried and written back. Whenever no refresh takes place, the cached token is still
 * used as long as it has not expired.
 */
#include "aws/api/sso_token.h"

#include "aws/api/credential_time.h"
#include "aws/api/errors.h"
#include "core/atomic_file.h"
#include "core/file_lock.h"
#include "core/json_text.h"
#include "core/log.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace velmora::aws::api
{

namespace
{

namespace fs = std::filesystem;

constexpr unsigned TOKEN_FILE_MODE = 0600;

std::shared_ptr<spdlog::logger> credentials_log()
{
    return core::logger("tarnlink.aws.api.credentials");
}

std::string signing_in_hint(const SsoTokenSource& source)
{
    return fmt::format("Sign in again with \"aws sso login --profile {}\".", source.profile);
}

// Never returns, so callers need no return statement after it. Each load error built here names
// the profile and ends with the sign-in command.
[[noreturn]] void load_failure(const SsoTokenSource& source, std::string_view why)
{
    throw SsoTokenLoadError(fmt::format("The SSO token of profile \"{}\" cannot be loaded: {}. {}", source.profile, why,
                                        signing_in_hint(source)));
}

// Reads the whole file, but only after its type and size have been checked. A missing file gets a
// message of its own, as it usually means that nobody has signed in yet.
std::string read_token_text(const fs::path& path, const SsoTokenSource& source)
{
    std::error_code error;
    // The error_code overloads report problems without throwing, so a failed lookup simply counts
    // as no token.
    if (!fs::is_regular_file(path, error))
    {
        load_failure(source, "there is no cached token");
    }
    const auto size = fs::file_size(path, error);
    // The size limit is tested before the read, so a huge file is never loaded into memory.
    if (error || size > SSO_TOKEN_FILE_MAX_BYTES)
    {
        load_failure(source, "the cache file is unreadable or too large");
    }
    std::string text;
    try
    {
        // The file can still vanish or become unreadable after the checks above, so the read has
        // its own handler.
        text = core::read_file(path);
    }
    catch (const fs::filesystem_error&)
    {
        load_failure(source, "the cache file is unreadable");
    }
    return text;
}

// Null stands for both a missing field and one of another type. The pointer leads into the token,
// so it is valid only while the token lives and the field is unchanged.
const std::string* string_field(const core::Json& token, const char* key)
{
    const auto it = token.find(key);
    return it != token.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The inputs of a refresh, when the cache holds all of them and the client registration is still alive.
struct RefreshInputs
{
    std::string refresh_token;
    std::string client_id;
    std::string client_secret;
};

// All four fields must be present as strings, and the registration must expire strictly after now.
// An absent result is no error: the caller falls back to the cached token. The strings are copied,
// so the result does not depend on the token, which is moved away later.
std::optional<RefreshInputs> refresh_inputs(const core::Json& token, std::chrono::system_clock::time_point now)
{
    const std::string* refresh = string_field(token, "refreshToken");
    const std::string* client_id = string_field(token, "clientId");
    const std::string* client_secret = string_field(token, "clientSecret");
    const std::string* registration = string_field(token, "registrationExpiresAt");
    if (refresh == nullptr || client_id == nullptr || client_secret == nullptr || registration == nullptr)
    {
        credentials_log()->debug(
            "The cached SSO token cannot be refreshed: it lacks a refresh token or client registration.");
        return std::nullopt;
    }
    const auto registration_expiry = parse_iso8601(*registration);
    // An expiry time that cannot be parsed is treated like one that has passed.
    if (!registration_expiry || *registration_expiry <= now)
    {
        credentials_log()->debug("The cached SSO token cannot be refreshed: the client registration has expired.");
        return std::nullopt;
    }
    return RefreshInputs{*refresh, *client_id, *client_secret};
}

// `read_text` is the file as the refresh found it: when it reads otherwise now, someone (a fresh `aws sso
// login`) replaced it meanwhile, and that newer sign-in is kept rather than overwritten.
void write_back(const fs::path& path, const std::string& read_text, core::Json token, const SsoTokenSource& source,
                const SsoTokenGrant& grant, std::chrono::system_clock::time_point now)
{
    std::string current;
    try
    {
        // An unreadable file leaves the text empty. The earlier text was parsed as a JSON object
        // and so cannot be empty, which means the comparison below fails and a file deleted
        // meanwhile, for example by a sign-out, is not created again.
        current = core::read_file(path);
    }
    catch (const fs::filesystem_error&)
    {
        current.clear();
    }
    if (current != read_text)
    {
        credentials_log()->info("The SSO token of profile \"{}\" was replaced while it was being refreshed; "
                                "keeping the new one.",
                                source.profile);
        return;
    }
    // The fields are set on the parsed token instead of a new object, so others in the file, such
    // as the client registration, survive for the next refresh.
    token["startUrl"] = source.start_url;
    token["region"] = source.sso_region;
    token["accessToken"] = grant.access_token;
    // The service grants a lifetime, while the file stores a point in time: one hour granted at
    // 12:00 is saved as 13:00.
    token["expiresAt"] = format_iso8601(now + grant.expires_in);
    if (grant.refresh_token)
    {
        token["refreshToken"] = *grant.refresh_token;
    }
    else
    {
        // As the CLI does: a refresh token the service did not hand out again is not kept.
        token.erase("refreshToken");
    }
    try
    {
        // The atomic write keeps other readers from seeing half a file, and the mode limits the
        // token to its owner.
        core::write_file_atomically(path, core::compact_json_text(token), core::Durability::RENAME, TOKEN_FILE_MODE);
    }
    catch (const fs::filesystem_error& e)
    {
        // A failed save is only logged. The caller still returns the new access token, but the
        // file keeps the old contents.
        credentials_log()->warn("Cannot save the refreshed SSO token of profile \"{}\": {}.", source.profile,
                                e.code().message());
    }
}

// One refresh of a cache entry at a time: the mutex orders this process's threads, the lock file beside
// the entry orders the other processes that use it (the app, velmora-probe). A rotating refresh token
// spent twice would sign the user out.
class RefreshGuard
{
public:
    // The mutex is taken in the initialiser list, before the file lock, so threads of this process
    // wait on the mutex and only one of them at a time asks for the file lock.
    RefreshGuard(const fs::path& path, const SsoTokenSource& source) : mutex_lock_(mutex_for(path))
    {
        try
        {
            file_lock_.emplace(core::FileLock::acquire(core::update_lock_file(path)));
        }
        catch (const fs::filesystem_error& e)
        {
            // A cache folder we cannot write to: other processes are not ordered, but refreshing still works.
            credentials_log()->debug("Cannot lock the SSO token cache of profile \"{}\": {}.", source.profile,
                                     e.code().message());
        }
    }

private:
    // The registry has its own mutex because several threads may look up paths at once. Entries
    // are never removed, so the returned reference stays valid for the rest of the process. The
    // same path text always yields the same mutex.
    static std::mutex& mutex_for(const fs::path& path)
    {
        static std::mutex registry_mutex;
        static std::map<std::string, std::unique_ptr<std::mutex>> registry;
        const std::lock_guard lock(registry_mutex);
        auto& slot = registry[path.string()];
        if (!slot)
        {
            slot = std::make_unique<std::mutex>();
        }
        return *slot;
    }

    // Members are destroyed in reverse order, so the file lock is released before the mutex.
    // Swapping these two declarations would let another thread in while this one still held the
    // file lock.
    std::unique_lock<std::mutex> mutex_lock_;
    std::optional<core::FileLock> file_lock_;
};

// The result is negative once the token has expired. The const lookup does not check for a missing
// key, so the token must have passed parse_sso_token_text first.
std::chrono::system_clock::duration remaining_of(const core::Json& token, const SsoTokenSource& source,
                                                 std::chrono::system_clock::time_point now)
{
    const auto expires_at = parse_iso8601(token["expiresAt"].get<std::string>());
    if (!expires_at)
    {
        load_failure(source, "the cache file's expiresAt is not a timestamp");
    }
    return *expires_at - now;
}

// The last gate before a cached token is handed out. Exactly zero seconds left counts as expired.
std::string usable_access_token(const core::Json& token, std::chrono::system_clock::duration remaining,
                                const SsoTokenSource& source)
{
    if (remaining <= std::chrono::seconds(0))
    {
        throw SsoTokenExpiredError(
            fmt::format("The SSO token of profile \"{}\" has expired. {}", source.profile, signing_in_hint(source)));
    }
    return token["accessToken"].get<std::string>();
}

} // namespace

// Establishes what the later steps rely on: an object in which both required fields are strings.
// The two stages give separate messages for broken JSON and for JSON of the wrong shape.
core::Json parse_sso_token_text(const std::string& text, const SsoTokenSource& source)
{
    core::Json token;
    try
    {
        token = core::parse_json_text(text);
    }
    catch (const core::JsonParseError&)
    {
        load_failure(source, "the cache file is not valid JSON");
    }
    if (!token.is_object())
    {
        load_failure(source, "the cache file is not a JSON object");
    }
    for (const char* key : {"accessToken", "expiresAt"})
    {
        if (!token.contains(key) || !token[key].is_string())
        {
            load_failure(source, fmt::format("the cache file has no {}", key));
        }
    }
    return token;
}

// The digest names a file to match the CLI's own naming; it protects nothing. SHA-1 yields 20
// bytes, so the key has 40 characters.
std::string sso_cache_key(std::string_view text)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1)
    {
        throw SsoTokenLoadError("SHA-1 is not available.");
    }
    std::string hex;
    // The buffer is sized for the largest digest, so only the reported length is read.
    for (unsigned int k = 0; k < length; ++k)
    {
        hex += fmt::format("{:02x}", digest[k]);
    }
    return hex;
}

fs::path sso_token_file(const fs::path& cache_dir, const SsoTokenSource& source)
{
    return cache_dir / (sso_cache_key(source.session_name ? *source.session_name : source.start_url) + ".json");
}

// With the default window of 900 seconds, a token with 1200 seconds left is returned at once,
// while one with 600 left leads to a refresh attempt. If the service then fails, the 600 remaining
// seconds are still used; with none left, SsoTokenRefreshError is thrown.
std::string load_sso_access_token(const SsoTokenSource& source, const SsoTokenContext& context)
{
    const fs::path path = sso_token_file(context.cache_dir, source);
    std::string text = read_token_text(path, source);
    core::Json token = parse_sso_token_text(text, source);
    auto remaining = remaining_of(token, source, context.now);
    // The legacy form without a session name leaves here in either case, so it is never refreshed:
    // its token is returned or reported as expired.
    if (!source.session_name || remaining >= context.refresh_window)
    {
        return usable_access_token(token, remaining, source);
    }

    // The guard lives until the function returns, so it covers the second read, the service call
    // and the write.
    const RefreshGuard guard(path, source);
    // Read again under the lock: whoever held it may have refreshed the token, or a sign-in replaced it.
    text = read_token_text(path, source);
    token = parse_sso_token_text(text, source);
    remaining = remaining_of(token, source, context.now);
    // When another holder has already renewed the token, this test fails and the refresh token is
    // not spent a second time.
    if (remaining < context.refresh_window)
    {
        if (const auto inputs = refresh_inputs(token, context.now))
        {
            // Checked only when a refresh is really due, so callers without services can still
            // load a token that has enough time left.
            if (context.services == nullptr)
            {
                throw std::invalid_argument("resolve_credentials: no CredentialServices for an SSO token refresh");
            }
            try
            {
                SsoTokenGrant grant = context.services->create_token(source.sso_region, inputs->client_id,
                                                                     inputs->client_secret, inputs->refresh_token);
                // Moved: a copy would recurse through whatever nesting the cache file holds.
                write_back(path, text, std::move(token), source, grant, context.now);
                credentials_log()->debug("Refreshed the SSO token of profile \"{}\".", source.profile);
                // The explicit move is needed because a member of a local is not moved on return
                // by itself. write_back only reads the grant, so the token is still intact here.
                return std::move(grant.access_token);
            }
            catch (const ClientError& e)
            {
                credentials_log()->warn("Refreshing the SSO token of profile \"{}\" failed ({}).", source.profile,
                                        e.kind());
                // With time left, the error ends in the log and control falls through to the
                // cached token at the end.
                if (remaining <= std::chrono::seconds(0))
                {
                    throw SsoTokenRefreshError(
                        fmt::format("The SSO token of profile \"{}\" has expired and refreshing it failed ({}). {}",
                                    source.profile, e.kind(), signing_in_hint(source)));
                }
            }
        }
    }
    return usable_access_token(token, remaining, source);
}

} // namespace velmora::aws::api
