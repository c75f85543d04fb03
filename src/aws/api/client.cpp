/*
 * Performs one service operation over HTTP and returns its output as JSON. The request is
 * serialised once; each attempt then copies it, signs the copy if the operation needs it, sends it
 * and parses the answer. Errors leave the attempt as exceptions, which is how the retry loop
 * learns of them. The constructor fills in a missing clock and random source, so call() uses both
 * without testing them.
 */
#include "aws/api/client.h"

#include "aws/api/errors.h"
#include "aws/api/protocols.h"
#include "aws/api/service_model.h"
#include "aws/api/sigv4.h"
#include "core/log.h"
#include "core/version.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <stdexcept>

namespace velmora::aws::api
{
namespace
{

std::shared_ptr<spdlog::logger> log()
{
    static const auto logger = core::logger("tarnlink.aws.api");
    return logger;
}

std::function<double()> default_random()
{
    // Held by shared_ptr because std::function needs a copyable callable and a mutex cannot be
    // copied. Copies of the function share one generator and its lock.
    auto state = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
    state->second.seed(std::random_device{}());
    return [state] {
        const std::lock_guard lock(state->first);
        return std::uniform_real_distribution<double>(0.0, 1.0)(state->second);
    };
}

void sign_request(HttpRequest& request, const std::string& signing_name, const std::string& region,
                  const Credentials& credentials, std::chrono::system_clock::time_point now)
{
    // The signature covers the headers present at this point. The date header is taken from the
    // result, so the time sent is the time that was signed.
    const SigningResult signature = sign({request.method, request.url, request.headers, request.body},
                                         {signing_name, region, credentials, format_amz_date(now)});
    request.headers.emplace_back("X-Amz-Date", signature.x_amz_date);
    if (signature.x_amz_security_token)
    {
        request.headers.emplace_back("X-Amz-Security-Token", *signature.x_amz_security_token);
    }
    request.headers.emplace_back("Authorization", signature.authorization);
}

} // namespace

std::string user_agent()
{
    return fmt::format("{}/{}", core::PROGRAM_NAME, core::PROGRAM_VERSION);
}

// options_ is declared before model_ and so is initialised first; model_ must read
// options_.service, as the parameter has already been moved from.
ServiceClient::ServiceClient(ServiceClientOptions options)
    : options_(std::move(options)), model_(&builtin_service_model(options_.service))
{
    if (!options_.transport)
    {
        throw std::invalid_argument("ServiceClient needs a transport");
    }
    // Removes every trailing slash, not just one: an address ending in "//" loses both.
    while (options_.endpoint_url.ends_with('/'))
    {
        options_.endpoint_url.pop_back();
    }
    if (!options_.clock)
    {
        options_.clock = [] { return std::chrono::system_clock::now(); };
    }
    if (!options_.random)
    {
        options_.random = default_random();
    }
}

core::Json ServiceClient::call(std::string_view operation, const core::Json& params) const
{
    // Serialising first refuses unknown operations and bad parameters before any credential is fetched.
    const HttpRequest unsigned_request = serialize_request(*model_, operation, params, options_.endpoint_url);
    const bool is_signed = operation_is_signed(*model_, operation);
    if (is_signed && !options_.credentials)
    {
        throw NoCredentialsError("Unable to locate credentials");
    }
    core::Json result;
    int attempts = 0;
    run_with_retries(operation, options_.retry, {options_.sleep, options_.random, options_.cancel}, [&](int attempt) {
        attempts = attempt;
        HttpRequest request = unsigned_request;
        if (is_signed)
        {
            // Credentials and time are fetched for each attempt, so a retry after a long back-off
            // does not carry an old date or replaced keys.
            sign_request(request, model_->signing_name(), options_.region, options_.credentials(), options_.clock());
        }
        // Added after signing: proxies and SDKs rewrite it, so it stays out of the signature.
        request.headers.emplace_back("User-Agent", user_agent());
        const auto started = std::chrono::steady_clock::now();
        int status = 0;
        try
        {
            const HttpResponse response = options_.transport->send(request);
            status = response.status;
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            log()->debug("{} {}: HTTP {} on attempt {} in {} ms", options_.service, operation, status, attempt,
                         elapsed.count());
            if (status < 200 || status >= 300)
            {
                throw parse_error(*model_, operation, response);
            }
            result = parse_response(*model_, operation, response);
        }
        catch (const ClientError& error)
        {
            // Status 0 means no response arrived, so nothing was logged yet. An error answer
            // already has its HTTP line above.
            if (status == 0)
            {
                log()->debug("{} {}: {} on attempt {}", options_.service, operation, error.kind(), attempt);
            }
            throw;
        }
    });
    // Attempts count from 1: success on the third gives RetryAttempts 2, and on the first gives 0.
    result["ResponseMetadata"]["RetryAttempts"] = attempts - 1;
    return result;
}

} // namespace velmora::aws::api
