// `velmora tunnel …` as a script runs it: the real app started offscreen with the stand-in tools and the fake
// endpoint, the command line run as separate processes against it, every exit status of the table met.

#include "fake_aws_server.h"
#include "fake_cli.h"

#include "core/json_text.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The access key and secret must match those SetUp writes for both profiles. The instances are
// given in reverse name order, so the test can tell a sorted listing from one that merely repeats
// the server's order.
const char* SCENARIO = R"({
  "identities": [{"access_key_id": "AKIAFAKECONTROL00001", "secret_access_key": "control-secret",
                  "arn": "arn:aws:iam::111122223333:user/dev", "account": "111122223333"}],
  "instances": [{"id": "i-0aaaaaaaaaaaaaa01", "name": "web-1", "private_ip": "10.0.0.11"},
                {"id": "i-0aaaaaaaaaaaaaa02", "name": "api-1", "private_ip": "10.0.0.12"}]
})";

std::string tunnel(const std::string& id, const std::string& name, int port, const std::string& extra = "")
{
    // Port 6379 is checked as redis: the first line back, which the stand-in's echo sends at once.
    return fmt::format(R"({{"id": "{}", "name": "{}", "target_instance": "i-0aaaaaaaaaaaaaa01",
                           "remote_port": 6379, "local_port": {}{}}})",
                       id, name, port, extra);
}

class ControlProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::write_text(dir_ / "home/.aws/config", "[profile dev]\nregion = eu-west-1\n"
                                                    "[profile staging]\nregion = eu-west-1\n");
        test::write_text(dir_ / "home/.aws/credentials",
                         "[dev]\naws_access_key_id = AKIAFAKECONTROL00001\naws_secret_access_key = control-secret\n"
                         "[staging]\naws_access_key_id = AKIAFAKECONTROL00001\n"
                         "aws_secret_access_key = control-secret\n");
        fs::create_directories(dir_ / "tools");
        fs::create_symlink(test::fake_aws(), dir_ / "tools/aws");
        fs::create_symlink(test::fake_plugin(), dir_ / "tools/session-manager-plugin");
        // Started before env_ is filled, because the environment carries the server's URL.
        server_.start();
        env_ = {{"TARNLINK_HOME", (dir_ / "support").string()},
                {"HOME", (dir_ / "home").string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"AWS_CONFIG_FILE", (dir_ / "home/.aws/config").string()},
                {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "home/.aws/credentials").string()},
                {"AWS_ENDPOINT_URL", server_.endpoint_url()},
                {"PATH", (dir_ / "tools").string() + ":/usr/bin:/bin"},
                // Slow enough to time out a short wait; a tunnel never outlives the test's app.
                {"FAKE_AWS_READY_DELAY_MS", "400"},
                {"FAKE_AWS_DIE_WITH_PARENT", "1"}};
    }

    void TearDown() override
    {
        // Runs even after a fatal failure in the test body, so the app is stopped on that path
        // too. It goes before the server, which it may still be calling, and a wait that times out
        // fails the comparison with 0.
        if (app_)
        {
            app_->send(SIGTERM);
            const auto status = app_->wait(20s);
            EXPECT_EQ(status, 0) << app_->err();
            app_.reset();
        }
        server_.stop();
    }

    // Takes ready-made tunnel objects for each profile; an empty list becomes an empty JSON array.
    // The file has to be written before the app starts, as the test does.
    void write_config(const std::vector<std::string>& dev, const std::vector<std::string>& staging)
    {
        // The separator is added only once there is text, so items a and b give "a, b" with no
        // leading comma.
        const auto join = [](const std::vector<std::string>& items) {
            std::string text;
            for (const std::string& item : items)
            {
                text += (text.empty() ? "" : ", ") + item;
            }
            return text;
        };
        test::write_text(dir_ / "support/config.json",
                         fmt::format(R"({{"version": 2, "last_profile": "dev", "profiles": {{
                                            "dev": {{"tunnels": [{}]}}, "staging": {{"tunnels": [{}]}}}}}})",
                                     join(dev), join(staging)));
    }

    // Runs one command to its end with the same environment as the app, and so against the same
    // support folder.
    test::RunResult velmora(std::vector<std::string> args)
    {
        args.insert(args.begin(), VELMORA_APP_BINARY);
        return test::run_process(args, env_, 60s);
    }

    test::TempDir dir_;
    fake_aws::FakeAwsServer server_{core::parse_json_text(SCENARIO)};
    std::map<std::string, std::string> env_;
    // Empty until a test launches the app; TearDown uses that to know whether there is one to
    // stop.
    std::optional<test::ChildProcess> app_;
};

TEST_F(ControlProcess, AScriptStartsATunnelUsesItAndStopsItAndMeetsEveryExitStatusOnTheWay)
{
    const int orders_port = test::free_port();
    const int slow_port = test::free_port();
    test::LoopbackSocket holder; // keeps its port taken for the tunnel that must fail
    // The set is built for the failures below: cache exists in both profiles and is ambiguous by
    // name, busy wants a port already held, and billing is tagged prod. Five tunnels in dev and
    // one in staging make the six counted later.
    write_config({tunnel("t-orders", "orders-db", orders_port), tunnel("t-cache-dev", "cache", test::free_port()),
                  tunnel("t-busy", "busy", holder.port()), tunnel("t-slow", "slow", slow_port),
                  tunnel("t-prod", "billing", test::free_port(), R"(, "environment": "prod")")},
                 {tunnel("t-cache-qa", "cache", test::free_port())});

    // No app: nothing starts one behind the script's back, and it is told how to.
    const auto none = velmora({"tunnel", "start", "orders-db", "--wait"});
    EXPECT_EQ(none.status, 3) << none.err;
    EXPECT_NE(none.err.find("Velmora is not running for " + (dir_ / "support").string() + ". Start it"),
              std::string::npos)
        << none.err;
    // No lock file means the command did not go through an app start of its own.
    EXPECT_FALSE(fs::exists(dir_ / "support/velmora.lock")) << "the command line took the app's place";

    app_.emplace(std::vector<std::string>{VELMORA_APP_BINARY}, env_);
    // Once the instance list has loaded, the tool check has passed too.
    test::RunResult instances;
    // Each try is a separate command, and the variable is captured by reference, so after the loop
    // it holds the output of the successful one.
    ASSERT_TRUE(test::eventually(
        [&] {
            instances = velmora({"instances", "--json"});
            return instances.status == 0;
        },
        30s))
        << instances.err << app_->err();
    const auto listed = nlohmann::json::parse(instances.out);
    // Fatal, because the next line indexes into the list.
    ASSERT_EQ(listed.size(), 2U) << instances.out;
    EXPECT_EQ(listed[0]["id"], "i-0aaaaaaaaaaaaaa02"); // the list's own order: by name
    EXPECT_EQ(velmora({"instances", "--filter", "web"}).out.find("i-0aaaaaaaaaaaaaa02"), std::string::npos);

    const auto all = velmora({"tunnel", "list", "--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    const auto tunnels = nlohmann::json::parse(all.out);
    EXPECT_EQ(tunnels.size(), 6U);
    EXPECT_EQ(tunnels[0]["id"], "t-orders");
    EXPECT_EQ(tunnels[0]["state"], "idle");
    EXPECT_EQ(tunnels[0]["local_port"], orders_port);
    EXPECT_EQ(tunnels[0]["destination"], "i-0aaaaaaaaaaaaaa01:6379");
    EXPECT_EQ(nlohmann::json::parse(velmora({"tunnel", "list", "--json", "--profile", "staging"}).out).size(), 1U);

    const struct
    {
        std::vector<std::string> args;
        int status;
        std::string err;
    } failures[] = {
        {{"tunnel", "start"}, 2, "tunnel start needs one tunnel name or id"},
        {{"tunnel", "start", "nope", "--wait"}, 1, "No tunnel named “nope”."},
        {{"tunnel", "start", "cache", "--wait"}, 1, "  cache (profile staging, id t-cache-qa)\n"},
        {{"tunnel", "start", "busy", "--wait"}, 1, fmt::format("Port {} is already in use.", holder.port())},
        {{"tunnel", "start", "billing", "--wait"}, 1, "“billing” is tagged Prod; add --yes-production"},
        {{"tunnel", "port", "orders-db"}, 1, "“orders-db” is not running (idle)."},
        {{"tunnel", "start", "slow", "--wait", "--timeout", "0.1"}, 4, "slow was still starting after 0.1 s"},
    };
    for (const auto& f : failures)
    {
        const auto result = velmora(f.args);
        EXPECT_EQ(result.status, f.status) << f.args[1] << " " << f.args.back() << ": " << result.err;
        EXPECT_NE(result.err.find(f.err), std::string::npos) << result.err;
        // Failures leave stdout empty, so a script that captures it does not mistake a message for
        // an address.
        EXPECT_EQ(result.out, "") << result.err;
    }

    const auto started = velmora({"tunnel", "start", "orders-db", "--wait", "--timeout", "20"});
    ASSERT_EQ(started.status, 0) << started.err << test::read_text(dir_ / "support/logs/velmora.log");
    // Compared whole, since a script uses this output directly: one address, one newline and
    // nothing else.
    EXPECT_EQ(started.out, fmt::format("127.0.0.1:{}\n", orders_port));
    EXPECT_EQ(test::exchange(orders_port, "SELECT 1;\n"), "SELECT 1;\n") << "bytes through the printed address";
    const auto port = velmora({"tunnel", "port", "orders-db"});
    EXPECT_EQ(port.status, 0) << port.err;
    EXPECT_EQ(port.out, fmt::format("{}\n", orders_port));

    // A prod tunnel starts when the script says it means it.
    EXPECT_EQ(velmora({"tunnel", "start", "billing", "--yes-production", "--wait"}).status, 0);

    // Includes slow, whose start command gave up waiting without stopping the tunnel.
    for (const char* name : {"orders-db", "billing", "slow"})
    {
        const auto stopped = velmora({"tunnel", "stop", name});
        EXPECT_EQ(stopped.status, 0) << stopped.err;
    }
    // Status 1 is what the table above showed for a tunnel that is not running. It is polled, as
    // are the ports below, so that the tunnel has time to wind down after the stop command
    // returns.
    EXPECT_TRUE(test::eventually([&] { return velmora({"tunnel", "port", "orders-db"}).status == 1; }));
    EXPECT_TRUE(test::eventually([&] { return test::port_bindable(orders_port); }));
    // A port that can be bound again shows that the listener is really gone, not just that the app
    // reports the tunnel as stopped.
    EXPECT_TRUE(test::eventually([&] { return test::port_bindable(slow_port); }));
}

} // namespace
} // namespace velmora
