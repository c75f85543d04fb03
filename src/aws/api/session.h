#pragma once

#include "aws/api/aws_credentials.h"
#include "aws/api/client.h"
#include "aws/api/credentials.h"
#include "aws/api/http.h"
#include "aws/api/retry.h"
#include "aws/api/shared_config.h"
#include "core/json_text.h"
#include "core/paths.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// One profile's view of AWS: its configuration, credential chain, region, endpoints and one connection pool
// shared by every client built from it.
namespace velmora::aws::api
{

struct SessionOptions
{
    core::EnvMap env;
    // Defaults to the locations the environment names.
    std::optional<ConfigFileLocations> files;
    HttpOptions http;
    RetryOptions retry;
    // Temporary credentials live here between sessions; the process-wide cache unless replaced.
    std::shared_ptr<CredentialCache> cache;
    // Those a typed MFA code gave, by profile name: memory only, for as long as they last.
    std::shared_ptr<CredentialCache> mfa_cache;
    // The code just typed for this session's profile; never logged, never stored but in mfa_cache's answer.
    std::optional<std::string> mfa_code;
    // Defaults to a new libcurl transport per session.
    std::shared_ptr<HttpTransport> transport;
    std::function<std::chrono::system_clock::time_point()> clock;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<double()> random;
    std::chrono::milliseconds credential_process_timeout = CREDENTIAL_PROCESS_TIMEOUT;
    // Credentials with an expiry are renewed this long before it.
    std::chrono::seconds expiry_margin = CREDENTIAL_EXPIRY_MARGIN;
    // Once cancelled, every call of the session's clients ends with core::CancelledError: the request in
    // flight, its retries and back-off, and a running credential_process (an injected transport excepted).
    core::CancelToken cancel;

    // The process environment and the process-wide credential cache.
    static SessionOptions from_process();
};

// The process-wide cache of temporary credentials, keyed by profile.
std::shared_ptr<CredentialCache> process_credential_cache();
// The process-wide credentials of MFA roles, keyed by profile name alone.
std::shared_ptr<CredentialCache> process_mfa_credential_cache();

// A service client that may lack a region: the first call then raises NoRegionError. Copyable; copies share
// the session's connection pool and credentials.
class Client
{
public:
    Client(std::string service, std::string profile, std::optional<ServiceClient> inner);

    core::Json call(std::string_view operation, const core::Json& params = core::Json::object()) const;

    const std::string& service() const { return service_; }
    const std::optional<ServiceClient>& inner() const { return inner_; }

private:
    std::string service_;
    std::string profile_;
    std::optional<ServiceClient> inner_;
};

enum class Connection
{
    SHARED,
    OWN,
};

class Session
{
public:
    // Reads the shared files (ConfigParseError when they cannot be parsed, ProfileNotFoundError when the
    // profile is in neither); makes no network call.
    Session(std::string profile, const std::optional<std::string>& region, SessionOptions options);

    const std::string& profile() const;
    // The region asked for, else the profile's, else the environment's.
    const std::optional<std::string>& region() const;
    const SharedConfig& config() const;

    // Builds a client locally: no network call, no credential lookup. A client with its own connection does
    // not wait for the others' calls (the shared pool serialises them), for listings that run side by side;
    // an injected transport is shared whatever is asked.
    Client client(std::string_view service, Connection connection = Connection::SHARED) const;

    // Runs the credential chain once; later calls reuse its answer until shortly before it expires (for ever
    // when it carries no expiry). Temporary credentials are also kept in the options' cache across sessions.
    Credentials credentials() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace velmora::aws::api
