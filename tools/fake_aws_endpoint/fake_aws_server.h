#pragma once

// A loopback HTTP server that answers as the AWS services Velmora calls, following a JSON scenario.
// Used by the fake-aws-endpoint program and, on a thread, by in-process tests.

#include "core/json_text.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fake_aws
{

// One request as the server understood it. Never holds a secret or a token.
struct RequestRecord
{
    std::string service;   // "sts", "ssm", "ec2", "rds", "elasticache", "sso", "sso-oidc", or "" when unknown
    std::string operation; // "DescribeInstances", ...
    std::optional<std::string> access_key_id;
    std::optional<std::string> page_token;
    int status = 0;
    std::optional<std::string> error_code;
    std::optional<std::string> session_id{}; // the SessionId of a TerminateSession call
    // When it arrived and when it was answered, so a test can tell how many calls overlapped.
    std::chrono::steady_clock::time_point received{};
    std::chrono::steady_clock::time_point answered{};
};

core::Json to_json(const RequestRecord& record);

struct ServerOptions
{
    // The time for key and token expiry; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
    // Each request is appended to this file as one JSON line, too.
    std::optional<std::filesystem::path> request_log;
};

class FakeAwsServer
{
public:
    // Throws ScenarioError (a std::runtime_error) for a scenario it cannot follow.
    explicit FakeAwsServer(const core::Json& scenario, ServerOptions options = {});
    ~FakeAwsServer();
    FakeAwsServer(const FakeAwsServer&) = delete;
    FakeAwsServer& operator=(const FakeAwsServer&) = delete;

    // Listens on 127.0.0.1 (port 0: a free one) and serves on a thread of its own; answers the port.
    // Throws std::runtime_error when the port cannot be bound or the server already runs.
    int start(int port = 0);
    // Stops listening and waits for the serving thread; requests waiting out a latency end at once.
    void stop();

    int port() const;
    // "http://127.0.0.1:PORT"
    std::string endpoint_url() const;

    // Requests so far, in arrival order.
    std::vector<RequestRecord> requests() const;
    void clear_requests();

    // Replace the scenario's faults or latencies while serving, in the scenario's own format; a fault's
    // count of uses starts again. Throws ScenarioError for a list it cannot follow, changing nothing.
    void set_faults(const core::Json& faults);
    void set_latency(const core::Json& latency_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora::fake_aws
