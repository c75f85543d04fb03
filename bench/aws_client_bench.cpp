#include "aws/api/client.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>
#include <thread>

namespace
{

using namespace velmora::aws::api;

const char* const IDENTITY_XML = R"(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/bench</Arn><UserId>AIDABENCH</UserId>
<Account>123456789012</Account></GetCallerIdentityResult>
<ResponseMetadata><RequestId>bench</RequestId></ResponseMetadata></GetCallerIdentityResponse>)";

// An in-process endpoint that answers every POST with a fixed identity, without checking signatures.
class IdentityServer
{
public:
    IdentityServer()
    {
        server_.Post("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(IDENTITY_XML, "text/xml");
        });
        server_.set_keep_alive_max_count(1'000'000);
        // Without it Nagle and delayed ACKs add ~40 ms to every kept-alive exchange.
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
        {
            std::this_thread::yield();
        }
    }
    ~IdentityServer()
    {
        server_.stop();
        thread_.join();
    }
    IdentityServer(const IdentityServer&) = delete;
    IdentityServer& operator=(const IdentityServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Serialise, sign, send over a kept-alive loopback connection, parse: the client's cost per call.
void BM_GetCallerIdentityOverLoopback(benchmark::State& state)
{
    IdentityServer server;
    ServiceClientOptions options;
    options.service = "sts";
    options.region = "eu-west-1";
    options.endpoint_url = server.url();
    options.credentials = [] {
        return Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "token", std::nullopt};
    };
    options.transport = make_curl_transport({});
    const ServiceClient client(std::move(options));
    client.call("GetCallerIdentity"); // connect outside the measured loop
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(client.call("GetCallerIdentity"));
    }
}
BENCHMARK(BM_GetCallerIdentityOverLoopback)->Unit(benchmark::kMicrosecond);

} // namespace
