#pragma once

#include "core/cancel.h"

#include <chrono>
#include <functional>
#include <string_view>

namespace velmora::aws::api
{

class ClientError;

// The SDKs' "standard" retry mode (without its client-wide retry quota).
struct RetryOptions
{
    int max_attempts = 3; // counting the first attempt
    std::chrono::milliseconds base_delay{1000};
    std::chrono::milliseconds max_backoff{20000};
};

struct RetryHooks
{
    std::function<void(std::chrono::milliseconds)> sleep; // a wait that `cancel` ends when empty
    std::function<double()> random;                       // [0, 1)
    core::CancelToken cancel{};
};

// Throttling and transient error codes of the standard mode.
bool is_throttling_code(std::string_view code);
bool is_transient_code(std::string_view code);

// Throttling or transient codes, HTTP 500/502/503/504, connection and transport failures.
bool is_retryable(const ClientError& error);

// Full jitter: random * min(base * 2^retry, max_backoff), retry counting from 0.
std::chrono::milliseconds backoff_delay(int retry, double random, const RetryOptions& options);

// Runs `attempt` (given its 1-based number) until it returns. A non-retryable error is rethrown at once;
// after the last attempt the last error itself is rethrown. Other exception types pass straight through.
// Once `hooks.cancel` is cancelled no attempt starts and no back-off goes on: core::CancelledError instead.
void run_with_retries(std::string_view operation, const RetryOptions& options, const RetryHooks& hooks,
                      const std::function<void(int attempt)>& attempt);

} // namespace velmora::aws::api
