// The copied SSH config entry read by a real ssh client, whose ProxyCommand starts the stand-in aws: whatever a
// profile or region holds reaches aws as that one argument, and nothing in it runs. Skipped without an ssh client.

#include "ui/instance_cells.h"

#include "core/json_text.h"
#include "core/process.h"
#include "integration/fake_cli.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SshConfigEntryThroughSsh, EachProfileAndRegionReachesAwsAsOneUnchangedArgument)
{
    // getenv gives null when PATH is unset, and a string must not be built from null.
    const char* path = std::getenv("PATH");
    const core::ProgramLookup ssh = core::find_program("ssh", path ? std::optional<std::string>(path) : std::nullopt);
    if (!ssh.path)
    {
        GTEST_SKIP() << "no ssh client here";
    }
    const test::TempDir dir;
    // Appears only if the touch hidden in the last case's profile or region is run by a shell.
    const fs::path marker = dir / "ran";
    struct Case
    {
        std::string profile;
        std::string region;
    };
    // Each value is special to one of the readers on the way. ssh replaces %h, %p and %r in a
    // ProxyCommand and turns %% into %, so a%h%p%% survives only if every percent sign is doubled.
    // Quotes, trailing backslashes, # and command substitutions matter to the config parser or to
    // the shell that runs the command.
    const std::vector<Case> cases = {
        {"dev admin", "eu-west-1"},
        {"it's", "us-east-1"},
        {"a%h%p%%", "%r"},
        {R"(back\slash\)", R"(\'q"uote)"},
        {R"(trailing\)", "eu-west-1"},
        {"# not a comment", "x # y"},
        {"$(touch " + marker.string() + ")", "`touch " + marker.string() + "`; touch " + marker.string()},
    };
    aws::Instance instance;
    instance.instance_id = "i-0abc1234def567890";
    instance.name = "web 1 (blue)";
    int run = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.profile + " / " + c.region);
        // Fresh file names for each case, so arguments recorded by an earlier run cannot pass for
        // this one's.
        const fs::path config = dir / ("config-" + std::to_string(run));
        const fs::path argv_file = dir / ("argv-" + std::to_string(run));
        ++run;
        std::ofstream(config) << ssh_config_entry(instance, c.profile, c.region);
        const core::ProcessResult result = core::run_process(
            {*ssh.path, "-F", config.string(), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "web-1-blue", "true"},
            20s,
            test::fake_env({{"FAKE_AWS_ARGV_FILE", argv_file.string()}, {"FAKE_AWS_FAIL", "target-not-connected"}}));
        ASSERT_TRUE(fs::exists(argv_file)) << "aws never ran: " << result.err;
        const core::Json argv = core::parse_json_text(test::read_text(argv_file));
        // The first recorded element is skipped, so the comparison starts at the subcommand.
        const std::vector<std::string> words(argv.begin() + 1, argv.end());
        EXPECT_EQ(words, (std::vector<std::string>{"ssm", "start-session", "--target", "i-0abc1234def567890",
                                                   "--document-name", "AWS-StartSSHSession", "--parameters",
                                                   "portNumber=22", "--profile", c.profile, "--region", c.region}));
        EXPECT_FALSE(fs::exists(marker)) << "a value ran as a command";
    }
}

} // namespace
} // namespace velmora::ui
