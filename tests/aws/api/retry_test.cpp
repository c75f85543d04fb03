/*
 * Runs run_with_retries and backoff_delay against scripted failures and checks which attempts were
 * made, which waits were asked for and which error came out. A Script supplies one outcome per
 * attempt; its hooks record a wait instead of sleeping and return a fixed random factor, so delays
 * can be compared exactly. The cancel test builds its own hooks with no sleep function, because
 * there the real wait has to be interrupted. The log test changes the global log level for its run
 * and ends by setting it to INFO.
 */
#include "aws/api/retry.h"

#include "aws/api/errors.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

namespace velmora::aws::api
{
namespace
{

using namespace std::chrono_literals;

// The code and status drive the retry decision; request_id tells otherwise equal errors apart.
ServiceError service_error(std::optional<std::string> code, int status, std::string request_id = "req")
{
    return {"ssm", "DescribeInstanceInformation", std::move(code), "the message", status, std::move(request_id)};
}

// One scripted outcome per attempt: success, or the failure to throw.
using Outcome = std::variant<std::monostate, ServiceError, EndpointConnectionError, TransportError, ResponseParseError,
                             std::runtime_error>;

// An aggregate: tests fill in the outcomes and leave the two records empty. run() appends to the
// records and indexes outcomes by them, so one Script serves one run.
struct Script
{
    std::vector<Outcome> outcomes;
    std::vector<int> attempts;
    std::vector<std::chrono::milliseconds> sleeps;

    // With the factor 0.5 and the default options, the first two waits are expected to be 500 ms
    // and 1000 ms, half of 1000 ms and 2000 ms.
    void run(const RetryOptions& options = {}, double random = 0.5)
    {
        const RetryHooks hooks{[this](std::chrono::milliseconds d) { sleeps.push_back(d); },
                               [random] { return random; }};
        run_with_retries("DescribeInstanceInformation", options, hooks, [this](int attempt) {
            // Recorded before the outcome is looked up, so attempt 1 reads index 0 and failed
            // attempts are counted too. An attempt beyond the script makes at() throw
            // std::out_of_range.
            attempts.push_back(attempt);
            std::visit(
                [](const auto& outcome) {
                    // The throw must be compiled out for std::monostate, which stands for success.
                    // For the other alternatives the static type is the concrete error class, so
                    // the retry code can catch it by class.
                    if constexpr (!std::is_same_v<std::decay_t<decltype(outcome)>, std::monostate>)
                    {
                        throw outcome;
                    }
                },
                outcomes.at(attempts.size() - 1));
        });
    }
};

// Attempt numbers start at 1, and the single failure costs one wait. Status 400 appears with
// retryable codes here and with a final one in the next test, so the status alone can't decide.
TEST(Retry, SucceedsAfterRetryableFailures)
{
    const struct
    {
        const char* name;
        Outcome first;
    } cases[] = {
        {"throttling", service_error("ThrottlingException", 400)},
        {"ec2 throttling", service_error("RequestLimitExceeded", 503)},
        {"transient code", service_error("RequestTimeoutException", 400)},
        {"503 without code", service_error(std::nullopt, 503)},
        {"500", service_error("InternalError", 500)},
        {"connection", EndpointConnectionError("refused")},
        {"transport", TransportError("reset")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Script script{{c.first, std::monostate{}}, {}, {}};
        script.run();
        EXPECT_EQ(script.attempts, (std::vector<int>{1, 2}));
        EXPECT_EQ(script.sleeps, (std::vector<std::chrono::milliseconds>{500ms}));
    }
}

// The success scripted after the failure catches a wrong retry: run() would then return normally
// and EXPECT_ANY_THROW would fail. The 501 row shows that a 5xx status without a code isn't enough
// for a retry.
TEST(Retry, NonRetryableFailuresAreThrownAtOnce)
{
    const struct
    {
        const char* name;
        Outcome failure;
    } cases[] = {
        {"400 validation", service_error("ValidationException", 400)},
        {"403 denied", service_error("AccessDeniedException", 403)},
        {"501", service_error(std::nullopt, 501)},
        {"unreadable response", ResponseParseError("truncated")},
        {"foreign exception", std::runtime_error("bug")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Script script{{c.failure, std::monostate{}}, {}, {}};
        EXPECT_ANY_THROW(script.run());
        EXPECT_EQ(script.attempts.size(), 1U);
        EXPECT_TRUE(script.sleeps.empty());
    }
}

// The fourth outcome is a success that three attempts must not reach. Three attempts have two
// waits between them, and none follows the last failure.
TEST(Retry, AfterTheLastAttemptTheLastRealErrorIsThrown)
{
    Script script{{service_error(std::nullopt, 503, "r1"), service_error(std::nullopt, 503, "r2"),
                   service_error(std::nullopt, 503, "r3"), std::monostate{}},
                  {},
                  {}};
    try
    {
        script.run();
        FAIL() << "no error";
    }
    catch (const ServiceError& error)
    {
        EXPECT_EQ(error.request_id(), "r3");
        EXPECT_EQ(error.http_status(), 503);
    }
    EXPECT_EQ(script.attempts, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(script.sleeps, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));

    // Different classes show that the error of the last attempt is thrown, not the first one.
    Script connection{{EndpointConnectionError("a"), TransportError("b")}, {}, {}};
    EXPECT_THROW(connection.run({2, 1000ms, 20000ms}), TransportError);

    // With max_attempts at 1 even a throttling error is thrown without a retry.
    Script single{{service_error("Throttling", 400), std::monostate{}}, {}, {}};
    EXPECT_THROW(single.run({1, 1000ms, 20000ms}), ServiceError);
    EXPECT_EQ(single.attempts.size(), 1U);
}

// The delay is random * min(max_backoff, base_delay * 2^retry). Retry 4 gives 16000 ms, still
// under the cap; retry 5 would give 32000 ms, so the cap of 20000 ms applies before the factor and
// 0.5 yields 10000 ms. Retries 60 and 1000 check that the doubling doesn't overflow.
TEST(Retry, BackoffIsFullJitterUnderACappedExponential)
{
    const RetryOptions options{10, 1000ms, 20000ms};
    const struct
    {
        int retry;
        double random;
        std::chrono::milliseconds delay;
    } cases[] = {
        {0, 0.0, 0ms},     {0, 0.5, 500ms},   {0, 0.999, 999ms}, {1, 0.5, 1000ms},   {2, 0.5, 2000ms},
        {4, 1.0, 16000ms}, {5, 1.0, 20000ms}, {5, 0.5, 10000ms}, {60, 0.25, 5000ms}, {1000, 1.0, 20000ms},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(backoff_delay(c.retry, c.random, options), c.delay) << c.retry << " " << c.random;
    }
    // 10 ms * 8 is 80 ms, which the cap cuts to 50 ms.
    EXPECT_EQ(backoff_delay(3, 1.0, {3, 10ms, 50ms}), 50ms);
}

TEST(Retry, ACancelEndsTheBackOffAndStartsNoFurtherAttempt)
{
    RetryOptions options;
    // Five attempts leave room for retries, so stopping after one can't come from running out of
    // attempts.
    options.max_attempts = 5;
    options.base_delay = 60s;
    options.max_backoff = 60s;
    struct Case
    {
        const char* name;
        bool cancel_first;
        std::vector<int> attempts;
    };
    for (const Case& c : {Case{"cancelled during the first back-off", false, {1}},
                          Case{"cancelled before the first attempt", true, {}}})
    {
        SCOPED_TRACE(c.name);
        core::CancelSource source;
        if (c.cancel_first)
        {
            source.cancel();
        }
        std::vector<int> attempts;
        std::thread canceller;
        // The real wait, not an injected one: only a cancel can end a 60 s back-off this soon.
        const RetryHooks hooks{{}, [] { return 1.0; }, source.token()};
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(run_with_retries("DescribeInstanceInformation", options, hooks,
                                      [&](int attempt) {
                                          attempts.push_back(attempt);
                                          if (attempt == 1)
                                          {
                                              // Started from within attempt 1, so the cancel comes
                                              // about 20 ms after the failure that leads to the
                                              // back-off.
                                              canceller = std::thread([&source] {
                                                  std::this_thread::sleep_for(20ms);
                                                  source.cancel();
                                              });
                                          }
                                          throw service_error("ThrottlingException", 400);
                                      }),
                     core::CancelledError);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // Destroying a joinable std::thread terminates the process, and when the source is
        // cancelled up front no attempt runs and the thread is never started.
        if (canceller.joinable())
        {
            canceller.join();
        }
        EXPECT_EQ(attempts, c.attempts);
        // The factor 1.0 asks for the full 60 s, so 5 s leaves room for a slow machine and still
        // proves that the wait was cut short.
        EXPECT_LT(elapsed, 5s);
    }
}

TEST(Retry, LogsOperationAndCodeButNotTheMessage)
{
    // The retry line is logged at debug level.
    core::set_log_level(core::LogLevel::DEBUG);
    const velmora::test::LogCapture capture("tarnlink.aws.api");
    Script script{{ServiceError("ssm", "X", "SlowDown", "secret-bearing text", 503, "rid"), std::monostate{}}, {}, {}};
    script.run();
    const auto lines = capture.messages(spdlog::level::debug, "Retrying");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("DescribeInstanceInformation"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("SlowDown"), std::string::npos) << lines[0];
    // A service's message may carry sensitive text, so the line names the code and leaves the
    // message out.
    EXPECT_EQ(lines[0].find("secret-bearing"), std::string::npos) << lines[0];
    core::set_log_level(core::LogLevel::INFO);
}

} // namespace
} // namespace velmora::aws::api
