// What the services make of their answers: discovery (SSM then EC2), the RDS and the ElastiCache
// listings, each through a real client whose transport answers from the input. The input is a series of
// answers, each after a line "@service status" ("@ec2 200", "@ssm 400"); a service takes its own answers
// in order and repeats its last one. Discovery fails only through a client error; the listings never throw.

#include "fuzz_support.h"

#include "aws/api/errors.h"
#include "aws/api/session.h"
#include "aws/aws_errors.h"
#include "aws/discovery.h"
#include "aws/elasticache.h"
#include "aws/profiles.h"
#include "aws/rds.h"
#include "core/errors.h"
#include "core/text.h"

#include <charconv>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

using namespace velmora;
using namespace velmora::aws;

namespace
{

// The limit holds per transport. Because a service repeats its last answer, one that names a next
// page could keep a paging loop going for good; the 65th request aborts instead of hanging the
// fuzzer.
constexpr std::size_t MAX_REQUESTS = 64;

struct Answer
{
    // Stays 200 when the header has no status or one that isn't a number, since from_chars leaves
    // its target unchanged on failure.
    int status = 200;
    std::string body;
};

class ScriptedTransport : public api::HttpTransport
{
public:
    explicit ScriptedTransport(std::string_view script)
    {
        // Text before the first "@" that starts a line belongs to no answer and is dropped.
        std::size_t at = script.starts_with('@') ? 0 : script.find("\n@");
        while (at != std::string_view::npos)
        {
            at += script[at] == '\n' ? 2 : 1;
            const std::size_t line_end = std::min(script.find('\n', at), script.size());
            const std::string_view header = script.substr(at, line_end - at);
            // The search starts at the header's own line feed, so a header directly followed by
            // another is still found. In "@ec2 200\n@ssm 400" line_end and next are both 8.
            const std::size_t next = script.find("\n@", line_end);
            const std::size_t body_start = std::min(line_end + 1, script.size());
            const std::size_t body_end = next == std::string_view::npos ? script.size() : next;
            const std::size_t blank = header.find(' ');
            Answer answer;
            if (blank != std::string_view::npos)
            {
                const std::string_view status = header.substr(blank + 1);
                std::from_chars(status.data(), status.data() + status.size(), answer.status);
            }
            // With an empty answer body_start can be one past body_end (9 and 8 in that example);
            // the unsigned difference would wrap and take in the rest of the script.
            answer.body = std::string(script.substr(body_start, body_end > body_start ? body_end - body_start : 0));
            answers_[std::string(header.substr(0, blank))].push_back(std::move(answer));
            at = next;
        }
    }

    // Discovery lists SSM and EC2 from two threads at once, both through this transport.
    api::HttpResponse send(const api::HttpRequest& request) override
    {
        const std::lock_guard guard(lock_);
        fuzz::check(++requests_ <= MAX_REQUESTS, "paging does not stop");
        // The endpoint is "https://{service}.fuzz".
        const std::size_t begin = request.url.find("//") + 2;
        const std::string service = request.url.substr(begin, request.url.find(".fuzz") - begin);
        auto& answers = answers_[service];
        std::size_t& next = next_[service];
        if (answers.empty())
        {
            return {200, {}, ""};
        }
        const Answer& answer = answers[std::min(next, answers.size() - 1)];
        ++next;
        return {answer.status, {{"x-amzn-RequestId", "fuzz-request"}}, answer.body};
    }

private:
    std::mutex lock_;
    std::map<std::string, std::vector<Answer>> answers_;
    std::map<std::string, std::size_t> next_;
    std::size_t requests_ = 0;
};

api::Client client(const std::string& service, const std::shared_ptr<api::HttpTransport>& transport)
{
    api::ServiceClientOptions options;
    options.service = service;
    options.region = "us-east-1";
    options.endpoint_url = "https://" + service + ".fuzz";
    options.credentials = [] { return api::Credentials{"AKIAFUZZ", "secret", std::nullopt, std::nullopt}; };
    options.transport = transport;
    // A single attempt keeps retries from using up the script's later answers and the request
    // limit.
    options.retry.max_attempts = 1;
    // Fixed clock, sleep and random values make an input run the same way each time, so a crash
    // can be reproduced.
    options.clock = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56); };
    options.sleep = [](std::chrono::milliseconds) {};
    options.random = [] { return 0.0; };
    return api::Client(service, "dev", api::ServiceClient(std::move(options)));
}

// All five clients share one transport and so one request count. Each call builds a new one, which
// starts again at the script's first answers.
Clients clients(std::string_view script)
{
    const auto transport = std::make_shared<ScriptedTransport>(script);
    return Clients{"dev",
                   "us-east-1",
                   client("sts", transport),
                   client("ssm", transport),
                   client("ec2", transport),
                   client("rds", transport),
                   client("elasticache", transport)};
}

void check_text(const std::string& text, const char* what)
{
    fuzz::check(!core::first_invalid_utf8(text).has_value(), what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view script = fuzz::as_text(data, size);
    try
    {
        const std::vector<core::ManualInstance> manual{{"i-0123456789abcdef0", "bastion"}};
        const DiscoveryResult result = discover(clients(script), manual);
        for (const Instance& instance : result.instances)
        {
            fuzz::check(!instance.instance_id.empty(), "an instance without an id");
            check_text(instance.display_name(), "an instance name is not UTF-8");
            (void)instance.sort_key();
            (void)instance.matches("web");
        }
    }
    catch (const core::TarnlinkError& error)
    {
        // Translated from the failure underneath, which must be the client's, never a fault of ours.
        try
        {
            // Does nothing when the error carries no nested cause, so such an error is accepted as
            // it is.
            std::rethrow_if_nested(error);
        }
        catch (const api::ClientError&)
        {}
        catch (const std::exception& cause)
        {
            std::fprintf(stderr, "%s\n", cause.what());
            fuzz::property_failed("discovery failed with an error that is not the client's");
        }
    }
    // The listings run outside any try block: whatever they throw ends the run as a crash.
    for (const RdsEndpoint& endpoint : rds::list_endpoints(clients(script)))
    {
        fuzz::check(!endpoint.host.empty() && endpoint.port > 0, "an unusable RDS endpoint");
        check_text(endpoint.display_text(), "an RDS endpoint text is not UTF-8");
    }
    for (const ElastiCacheEndpoint& endpoint : elasticache::list_endpoints(clients(script)))
    {
        fuzz::check(!endpoint.host.empty() && endpoint.port > 0, "an unusable ElastiCache endpoint");
        check_text(endpoint.display_text(), "an ElastiCache endpoint text is not UTF-8");
    }
    return 0;
}
