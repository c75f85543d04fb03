/*
 * Decides which client errors deserve another attempt and repeats a call until it succeeds or its
 * attempts run out. The loop checks for cancellation, runs the callback, sorts a failure by its
 * type, code or HTTP status, and then waits a randomized, growing delay before the next turn. No
 * state is kept between calls, so one operation's failures do not slow down another.
 */
#include "aws/api/retry.h"

#include "aws/api/errors.h"
#include "core/log.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora::aws::api
{
namespace
{

constexpr std::array<std::string_view, 14> THROTTLING_CODES = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

// PriorRequestNotComplete is in both lists, so both predicates answer true for it; is_retryable
// joins them with "or" and does not mind.
constexpr std::array<std::string_view, 3> TRANSIENT_CODES = {
    "RequestTimeout",
    "RequestTimeoutException",
    "PriorRequestNotComplete",
};

constexpr std::array<int, 4> TRANSIENT_STATUSES = {500, 502, 503, 504};

// Label for the log line: a service error without a code reads like "HTTP 503".
std::string error_code(const ClientError& error)
{
    if (const auto* service = dynamic_cast<const ServiceError*>(&error))
    {
        return service->code().value_or("HTTP " + std::to_string(service->http_status()));
    }
    return std::string(error.kind());
}

} // namespace

bool is_throttling_code(std::string_view code)
{
    return std::find(THROTTLING_CODES.begin(), THROTTLING_CODES.end(), code) != THROTTLING_CODES.end();
}

bool is_transient_code(std::string_view code)
{
    return std::find(TRANSIENT_CODES.begin(), TRANSIENT_CODES.end(), code) != TRANSIENT_CODES.end();
}

bool is_retryable(const ClientError& error)
{
    if (dynamic_cast<const EndpointConnectionError*>(&error) != nullptr ||
        dynamic_cast<const TransportError*>(&error) != nullptr)
    {
        return true;
    }
    const auto* service = dynamic_cast<const ServiceError*>(&error);
    if (service == nullptr)
    {
        return false;
    }
    // The code is tested before the status, so a throttling error sent with status 400 is still
    // retried.
    if (service->code() && (is_throttling_code(*service->code()) || is_transient_code(*service->code())))
    {
        return true;
    }
    return std::find(TRANSIENT_STATUSES.begin(), TRANSIENT_STATUSES.end(), service->http_status()) !=
           TRANSIENT_STATUSES.end();
}

// With the default options, retries 0 to 4 have ceilings of 1000, 2000, 4000, 8000 and 16000 ms,
// and retry 5 is cut from 32000 to 20000. A random value of 0.5 at retry 2 gives 2000 ms.
std::chrono::milliseconds backoff_delay(int retry, double random, const RetryOptions& options)
{
    const double base = static_cast<double>(options.base_delay.count());
    const double cap = static_cast<double>(options.max_backoff.count());
    // 2^retry overflows nothing here: the cap is reached long before the exponent grows large.
    const double ceiling = std::min(base * std::exp2(std::clamp(retry, 0, 62)), cap);
    const double jitter = std::clamp(random, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<long long>(jitter * ceiling));
}

void run_with_retries(std::string_view operation, const RetryOptions& options, const RetryHooks& hooks,
                      const std::function<void(int attempt)>& attempt)
{
    // A limit of zero or less still allows one attempt.
    const int max_attempts = std::max(options.max_attempts, 1);
    for (int number = 1;; ++number)
    {
        hooks.cancel.throw_if_cancelled();
        try
        {
            attempt(number);
            return;
        }
        catch (const ClientError& error)
        {
            if (number >= max_attempts || !is_retryable(error))
            {
                throw;
            }
            // Without a random source the full ceiling is waited.
            const double random = hooks.random ? hooks.random() : 1.0;
            // Attempts count from 1 and retries from 0, so the first failure waits with exponent
            // 0.
            const auto delay = backoff_delay(number - 1, random, options);
            core::logger("tarnlink.aws.api")
                ->debug("Retrying {} after {} (attempt {} of {}, waiting {} ms)", operation, error_code(error), number,
                        max_attempts, delay.count());
            // A supplied sleep is not interrupted here; a cancellation during it is noticed at the
            // top of the next turn.
            if (hooks.sleep)
            {
                hooks.sleep(delay);
            }
            else if (!hooks.cancel.sleep_for(delay))
            {
                throw core::CancelledError();
            }
        }
    }
}

} // namespace velmora::aws::api
