// Discovery of a large fleet against the fake endpoint with a per-request latency: the two listings one after
// the other (what discovery did before) against discovery as it runs now, the listings side by side.
#include "aws/discovery.h"
#include "aws/paging.h"
#include "aws/profiles.h"
#include "core/log.h"
#include "fake_aws_server.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;
using velmora::core::Json;

constexpr int FLEET = 5000;
constexpr int LATENCY_MS = 40;

class Fleet
{
public:
    Fleet()
        : server_(Json{{"instances", {{{"generate", {{"count", FLEET}, {"states", {"running", "stopped"}}}}}}},
                       {"latency_ms", LATENCY_MS},
                       {"identities", {{{"access_key_id", "AKIAFAKEBENCH0000001"}, {"secret_access_key", "s"}}}}})
    {
        std::string pattern = (fs::temp_directory_path() / "velmora-discovery-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        std::ofstream(dir_ / "config") << "[profile bench]\nregion = us-east-1\n";
        std::ofstream(dir_ / "credentials")
            << "[bench]\naws_access_key_id = AKIAFAKEBENCH0000001\naws_secret_access_key = s\n";
        server_.start();
    }
    ~Fleet()
    {
        server_.stop();
        fs::remove_all(dir_);
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    velmora::aws::Clients clients() const
    {
        velmora::aws::api::SessionOptions options;
        options.env = {{"HOME", dir_.string()},
                       {"AWS_CONFIG_FILE", (dir_ / "config").string()},
                       {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string()},
                       {"AWS_ENDPOINT_URL", server_.endpoint_url()}};
        options.cache = std::make_shared<velmora::aws::api::CredentialCache>();
        return velmora::aws::create("bench", std::nullopt, options);
    }

private:
    velmora::fake_aws::FakeAwsServer server_;
    fs::path dir_;
};

// Every page of both listings, SSM's first, then EC2's: the network time of discovery run in turn.
std::size_t list_in_turn(const velmora::aws::Clients& clients)
{
    auto& log = *velmora::core::logger("tarnlink.bench");
    std::size_t pages = 0;
    velmora::aws::for_each_page(clients.ssm, "DescribeInstanceInformation", {{"MaxResults", 50}},
                                {"NextToken", "NextToken"}, log, [&pages](Json&) -> std::size_t {
                                    ++pages;
                                    return 0;
                                });
    velmora::aws::for_each_page(
        clients.ec2, "DescribeInstances",
        {{"Filters", Json::array({{{"Name", "instance-state-name"}, {"Values", {"running", "stopped"}}}})},
         {"MaxResults", 1000}},
        {"NextToken", "NextToken"}, log, [&pages](Json&) -> std::size_t {
            ++pages;
            return 0;
        });
    return pages;
}

void discovery_5000_instances_40ms_latency(benchmark::State& state)
{
    const bool side_by_side = state.range(0) == 1;
    Fleet fleet;
    const velmora::aws::Clients clients = fleet.clients();
    for (auto _ : state)
    {
        if (side_by_side)
        {
            benchmark::DoNotOptimize(velmora::aws::discover(clients));
        }
        else
        {
            benchmark::DoNotOptimize(list_in_turn(clients));
        }
    }
    state.SetLabel(side_by_side ? "side by side (discover)" : "one after the other (listings only)");
}
BENCHMARK(discovery_5000_instances_40ms_latency)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
