#pragma once

#include "aws/api/aws_credentials.h"
#include "aws/api/http.h"
#include "aws/api/retry.h"
#include "core/json_text.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::aws::api
{

class ServiceModel;

// Called before each signed request; the caller caches and refreshes.
using CredentialSource = std::function<Credentials()>;

struct ServiceClientOptions
{
    std::string service; // "sts", "ssm", "ec2", "rds", "elasticache", "sso", "sso-oidc"
    std::string region;
    std::string endpoint_url;     // resolved by the caller with resolve_endpoint
    CredentialSource credentials; // may be empty for the unsigned operations (sso, sso-oidc)
    std::shared_ptr<HttpTransport> transport;
    RetryOptions retry;
    std::function<std::chrono::system_clock::time_point()> clock; // defaults to system_clock::now
    std::function<void(std::chrono::milliseconds)> sleep;         // defaults to a wait that `cancel` ends
    std::function<double()> random;                               // [0,1), defaults to a seeded PRNG
    // Ends the retries and their back-off; the transport has its own token for the request in flight.
    core::CancelToken cancel{};
};

// Calls one service's operations through its built-in model: serialise, sign, send with retries, parse.
class ServiceClient
{
public:
    // No network call. Throws std::invalid_argument for an unknown service or a missing transport.
    explicit ServiceClient(ServiceClientOptions options);

    // The operation's output (see protocols.h for its form). Throws ServiceError for an error response,
    // EndpointConnectionError, TransportError, ResponseParseError, NoCredentialsError for a signed operation
    // without a credential source, std::invalid_argument for an unknown operation or bad parameters, and
    // core::CancelledError once cancelled.
    core::Json call(std::string_view operation, const core::Json& params = core::Json::object()) const;

    const std::string& service() const { return options_.service; }
    const std::string& region() const { return options_.region; }
    const std::string& endpoint_url() const { return options_.endpoint_url; }

private:
    ServiceClientOptions options_;
    const ServiceModel* model_;
};

// "velmora/<version>", the User-Agent of every request.
std::string user_agent();

} // namespace velmora::aws::api
