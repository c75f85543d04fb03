#include "fake_cli.h"

#include "core/runtime_file.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeTunnel;

// A recorded tunnel, live and ready, and the runtime file that lists it.
class OrphanScanTest : public ::testing::Test
{
protected:
    // The plugin is told to outlive aws, so that a kill reaching aws alone would leave a survivor
    // for the group test to see.
    OrphanScanTest()
        : port_(test::free_port()),
          tunnel_(test::tunnel_argv(port_), test::fake_env({{"FAKE_PLUGIN_OUTLIVE_PARENT", "1"}}))
    {}

    // Once the ready line is out, both aws and its plugin are running, which the count of group
    // members relies on.
    void SetUp() override { ASSERT_TRUE(tunnel_.wait_for("Waiting for connections...")) << tunnel_.err(); }

    RuntimeEntry recorded() const { return RuntimeEntry{tunnel_.pid(), "dev", port_, std::nullopt}; }

    fs::path runtime_file() const { return home_ / "runtime.json"; }

    // Has to stay above tunnel_: members are initialised in declaration order, and the tunnel's
    // arguments are built from this port.
    int port_;
    FakeTunnel tunnel_;
    test::TempDir home_;
};

TEST_F(OrphanScanTest, FindsARecordedTunnelThatIsStillRunning)
{
    write_runtime_file(runtime_file(), {{"db", recorded()}});
    const auto orphans = scan_for_orphans(read_runtime_file(runtime_file()));
    EXPECT_EQ(orphans, (std::vector<OrphanEntry>{{"db", recorded()}}));
}

TEST_F(OrphanScanTest, PsReturnsTheFullCommandLineOfTheTunnel)
{
    const auto command_line = ps_command_line(tunnel_.pid());
    ASSERT_TRUE(command_line);
    // The parameters come last in the command line, so matching its end also shows that ps did not
    // cut the line to some width.
    EXPECT_THAT(*command_line, ::testing::EndsWith(R"({"portNumber": ["5432"], "localPortNumber": [")" +
                                                   std::to_string(port_) + R"("]})"));
}

TEST_F(OrphanScanTest, IgnoresEntriesThatAreGoneOrBelongToOtherPrograms)
{
    test::ChildProcess sleeper({"/bin/sleep", "30"});
    test::ChildProcess ended({"/bin/true"});
    // Waits for the exit, or the scan could still find this pid alive. The entries below each
    // break one condition: another program, a finished process, and the right process with a port
    // one too high.
    ASSERT_TRUE(ended.wait(10s));
    const RuntimeEntries entries = {
        {"unrelated", RuntimeEntry{sleeper.pid(), "dev", port_, std::nullopt}},
        {"ended", RuntimeEntry{ended.pid(), "dev", port_, std::nullopt}},
        {"other-port", RuntimeEntry{tunnel_.pid(), "dev", port_ + 1, std::nullopt}},
        {"db", recorded()},
    };
    EXPECT_EQ(scan_for_orphans(entries), (std::vector<OrphanEntry>{{"db", recorded()}}));
}

TEST_F(OrphanScanTest, WithoutAWorkingPsNothingIsAnOrphan)
{
    test::TempDir bin;
    // exec puts sleep in the place of the shell, so ending the ps process leaves no child behind
    // that sleeps on.
    test::write_text(bin / "ps", "#!/bin/sh\nexec /bin/sleep 30\n");
    fs::permissions(bin / "ps", fs::perms::owner_all);
    struct Case
    {
        const char* name;
        EnvMap env;
    };
    // The first PATH names a directory that does not exist, so no ps is found; the second finds
    // the script that sleeps for 30 s. Either way the lookup must give up, and the 5 s bound lies
    // far above its 100 ms limit and far below the sleep.
    for (const auto& c : {Case{"ps missing", {{"PATH", (home_ / "empty").string()}}},
                          Case{"ps hangs", {{"PATH", bin.path().string()}}}})
    {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const auto orphans = scan_for_orphans({{"db", recorded()}}, {},
                                              [&](std::int64_t pid) { return ps_command_line(pid, 100ms, c.env); });
        EXPECT_TRUE(orphans.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the lookup's own limit applies";
    }
}

TEST_F(OrphanScanTest, AHangingPsEndsWithTheCancelAndTheScanSaysCancelledNotNoOrphans)
{
    test::TempDir bin;
    test::write_text(bin / "ps", "#!/bin/sh\nexec /bin/sleep 30\n");
    fs::permissions(bin / "ps", fs::perms::owner_all);
    const EnvMap env{{"PATH", bin.path().string()}};
    CancelSource source;
    // Cancels while ps is still sleeping. Neither the 30 s sleep nor the 60 s limit can end the
    // scan within 5 s, so a quick return has to come from the cancel.
    std::thread canceller([&source] {
        std::this_thread::sleep_for(50ms);
        source.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(scan_for_orphans({{"db", recorded()}}, {},
                                  [&](std::int64_t pid) { return ps_command_line(pid, 60s, env, source.token()); }),
                 CancelledError);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_LT(elapsed, 5s) << "not the lookup's own 60 s limit";
}

TEST_F(OrphanScanTest, KillingTheOrphanGroupEndsAwsAndItsPlugin)
{
    // The tunnel's pid doubles as its group id. The members are noted before the kill because the
    // group can no longer be listed afterwards.
    const auto members = test::live_group_members(tunnel_.pid());
    ASSERT_EQ(members.size(), 2U) << "aws and its plugin";
    // SIGKILL cannot be passed on by aws: only a signal to the whole group reaches the plugin.
    kill_orphan_group(tunnel_.pid(), SIGKILL);
    EXPECT_EQ(tunnel_.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(tunnel_.pid()).empty(); }));
    for (const long member : members)
    {
        // A killed plugin may linger as a zombie until its new parent collects it, so state Z
        // counts as ended.
        const auto info = test::proc_stat(member);
        EXPECT_TRUE(!info || info->state == 'Z') << member;
    }
    // A second signal to the gone group must pass quietly.
    kill_orphan_group(tunnel_.pid(), SIGTERM);
    EXPECT_FALSE(is_process_alive(tunnel_.pid()));
}

} // namespace
} // namespace velmora::core
